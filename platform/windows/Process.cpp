#include "platform/Process.h"

#include <windows.h>

#include <stdexcept>

namespace plat {

std::string SelfExecutablePath() {
  wchar_t buf[32768];
  const DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  if (n == 0) throw std::runtime_error("GetModuleFileNameW failed");
  const int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  return out;
}

ChildProcess SpawnSelf(const std::vector<std::string>& Args) {
  std::string cmd = "\"" + SelfExecutablePath() + "\"";
  for (const auto& a : Args) cmd += " \"" + a + "\"";
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    throw std::runtime_error("CreateProcess failed");
  CloseHandle(pi.hThread);
  return ChildProcess{reinterpret_cast<int64_t>(pi.hProcess)};
}

int WaitChild(ChildProcess& Child) {
  if (Child.Id == 0) return -1;
  HANDLE h = reinterpret_cast<HANDLE>(Child.Id);
  WaitForSingleObject(h, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(h, &code);
  CloseHandle(h);
  Child.Id = 0;
  return static_cast<int>(code);
}

void KillChild(ChildProcess& Child) {
  if (Child.Id != 0) TerminateProcess(reinterpret_cast<HANDLE>(Child.Id), 137);
}

}  // namespace plat
