/*
 * Gives the program its own arguments in UTF-8, switches the standard streams to binary, sets
 * environment values and runs another program with its output and error written to files.
 * Arguments are read from the UTF-16 command line and converted to UTF-8, and paths and values go
 * the other way before each Windows call. RunProgram builds a quoted command line and opens two
 * inheritable output files. It then starts the program with those files as its standard output and
 * error and the parent's standard input. It waits for the program and returns its exit code, or -1
 * when any step fails.
 */
#include "platform/Program.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <stdlib.h>

#include <cstdio>

namespace plat {

namespace {

std::string Utf8FromWide(const wchar_t* S, int Length) {
  if (Length <= 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, S, Length, nullptr, 0, nullptr, nullptr);
  // A failed conversion gives an empty string rather than an error.
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, S, Length, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring WideFromUtf8(const std::string& S) {
  if (S.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, S.data(), static_cast<int>(S.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, S.data(), static_cast<int>(S.size()), out.data(), n);
  return out;
}

// Quotes one argument so that the child's CommandLineToArgvW (and the C
// runtime) gives it back unchanged: backslashes double only before a quote.
void AppendQuoted(std::wstring& Cmd, const std::wstring& Arg) {
  Cmd += L'"';
  size_t backslashes = 0;
  for (const wchar_t c : Arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // The same rule as the Process helper: "a\"" for a\", and trailing backslashes doubled below.
    Cmd.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    Cmd += c;
  }
  Cmd.append(backslashes * 2, L'\\');
  Cmd += L'"';
}

HANDLE CreateOutput(const std::string& Path) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof(sa);
  // Inheritable, so that the child, started with inheritance on, can take it as a standard handle.
  sa.bInheritHandle = TRUE;
  // CREATE_ALWAYS empties an existing file, so each run starts with fresh output.
  return CreateFileW(WideFromUtf8(Path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

std::vector<std::string> ProgramArguments(int Argc, char** Argv) {
  int n = 0;
  // The wide command line keeps characters that the ANSI Argv loses outside the code page; its
  // array is freed with LocalFree below.
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  // Without the wide line, the ANSI arguments are all there is.
  if (!wide) return std::vector<std::string>(Argv, Argv + Argc);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    out.push_back(Utf8FromWide(wide[i], static_cast<int>(wcslen(wide[i]))));
  LocalFree(wide);
  return out;
}

void SetBinaryStdStreams() {
  // Buffered text is flushed first, so that it is written out in the mode it was produced under.
  std::fflush(stdout);
  std::fflush(stderr);
  // In binary mode the C runtime no longer turns each "\n" into "\r\n".
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

bool SetEnvironmentValue(const std::string& Name, const char* Value) {
  // _wputenv_s keeps the C runtime's copy and the system's block in step;
  // an empty value removes the variable.
  return _wputenv_s(WideFromUtf8(Name).c_str(), Value ? WideFromUtf8(Value).c_str() : L"") == 0;
}

int RunProgram(const std::string& Path, const std::vector<std::string>& Args,
               const std::string& OutPath, const std::string& ErrPath) {
  const std::wstring exe = WideFromUtf8(Path);
  std::wstring cmd;
  AppendQuoted(cmd, exe);
  for (const auto& a : Args) {
    cmd += L' ';
    AppendQuoted(cmd, WideFromUtf8(a));
  }
  const HANDLE out = CreateOutput(OutPath);
  const HANDLE err = CreateOutput(ErrPath);
  int result = -1;
  // If either file fails to open, no process starts and the result stays -1; whichever file did
  // open is still closed below.
  if (out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE) {
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    // The child shares the caller's standard input and gets its own output and error files.
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    // TRUE lets the child inherit the two file handles.
    if (CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                       &pi)) {
      DWORD code = 0;
      if (WaitForSingleObject(pi.hProcess, INFINITE) == WAIT_OBJECT_0 &&
          GetExitCodeProcess(pi.hProcess, &code))
        result = static_cast<int>(code);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
  }
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
  return result;
}

// "tool" gives "tool.exe".
std::string ProgramFileName(const std::string& Name) { return Name + ".exe"; }

bool RunsOnWindows() { return true; }

}  // namespace plat
