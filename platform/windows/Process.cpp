/*
 * Starts another instance of the running executable with UTF-8 arguments and tracks it through the
 * process handle kept in ChildProcess::Id. SelfExecutablePath reads the module path and converts
 * it to UTF-8. SpawnSelf converts that path and each argument back to UTF-16, quotes them into one
 * command line and launches it, keeping only the process handle. WaitChild waits for the exit
 * code, closes the handle and sets Id to 0, so a second wait returns -1. KillChild only terminates
 * the process and leaves closing the handle to WaitChild.
 */
#include "platform/Process.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <stdexcept>

namespace plat {

namespace {

std::wstring WideFromUtf8(const std::string& S) {
  if (S.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, S.data(), static_cast<int>(S.size()), nullptr, 0);
  // A failed conversion throws instead of handing the child a damaged argument.
  if (n <= 0) throw std::runtime_error("argument is not UTF-8");
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, S.data(), static_cast<int>(S.size()), out.data(), n);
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
    if (c == L'"') {
      // Backslashes before a quote double and one more escapes the quote: the argument a\" becomes
      // "a\\\"".
      Cmd.append(backslashes * 2 + 1, L'\\');
    } else {
      Cmd.append(backslashes, L'\\');
    }
    backslashes = 0;
    Cmd += c;
  }
  Cmd.append(backslashes * 2, L'\\');
  Cmd += L'"';
}

}  // namespace

std::string SelfExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) throw std::runtime_error("GetModuleFileNameW failed");
    // A result equal to the buffer size means the path was cut. The buffer then doubles: 260, 520,
    // and so on up to 33280. A cut at that size throws.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    if (buf.size() >= 32768) throw std::runtime_error("executable path too long");
    buf.resize(buf.size() * 2);
  }
  const int len = WideCharToMultiByte(CP_UTF8, 0, buf.data(), static_cast<int>(buf.size()), nullptr,
                                      0, nullptr, nullptr);
  std::string out(static_cast<size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, buf.data(), static_cast<int>(buf.size()), out.data(), len,
                      nullptr, nullptr);
  return out;
}

ChildProcess SpawnSelf(const std::vector<std::string>& Args) {
  const std::wstring exe = WideFromUtf8(SelfExecutablePath());
  std::wstring cmd;
  AppendQuoted(cmd, exe);
  for (const auto& a : Args) {
    cmd += L' ';
    AppendQuoted(cmd, WideFromUtf8(a));
  }
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  // Naming the executable directly keeps the system from searching for the program by the line's
  // first token; no handles are inherited.
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi))
    throw std::runtime_error("CreateProcessW failed with error " + std::to_string(GetLastError()));
  // Only the process handle is needed later; the thread handle is closed here so it does not leak.
  CloseHandle(pi.hThread);
  return ChildProcess{reinterpret_cast<intptr_t>(pi.hProcess)};
}

int WaitChild(ChildProcess& Child) {
  if (Child.Id == 0) return -1;
  const HANDLE h = reinterpret_cast<HANDLE>(static_cast<intptr_t>(Child.Id));
  DWORD code = 0;
  // The handle is closed whether or not the wait and the exit-code read succeed; a failure in
  // either gives -1.
  const bool ok = WaitForSingleObject(h, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(h, &code);
  CloseHandle(h);
  Child.Id = 0;
  return ok ? static_cast<int>(code) : -1;
}

void KillChild(ChildProcess& Child) {
  // 137 is what a killed POSIX child reports (128 + SIGKILL).
  if (Child.Id != 0)
    TerminateProcess(reinterpret_cast<HANDLE>(static_cast<intptr_t>(Child.Id)), 137);
}

void ExitNow(int Code) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(Code));
  ExitProcess(static_cast<UINT>(Code));  // not reached: TerminateProcess does not return here
}

bool DropAdministratorRights() {
  return false;  // a token's rights cannot be shed by the process itself
}

}  // namespace plat
