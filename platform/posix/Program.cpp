/*
 * Runs other programs and handles arguments and environment on POSIX. Arguments and program names
 * pass through unchanged, and standard streams need no binary mode here. RunProgram starts Path
 * with standard output and error redirected into two files, then blocks until it ends. It returns
 * the exit code, 128 plus the signal, or -1 when the start or the wait fails.
 */
#include "platform/Program.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace plat {

std::vector<std::string> ProgramArguments(int Argc, char** Argv) {
  return std::vector<std::string>(Argv, Argv + Argc);
}

// POSIX streams make no text/binary distinction, so there is nothing to switch.
void SetBinaryStdStreams() {}

bool SetEnvironmentValue(const std::string& Name, const char* Value) {
  // A null Value removes the variable instead of setting it.
  return (Value ? setenv(Name.c_str(), Value, 1) : unsetenv(Name.c_str())) == 0;
}

int RunProgram(const std::string& Path, const std::vector<std::string>& Args,
               const std::string& OutPath, const std::string& ErrPath) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(Path.c_str()));
  for (const auto& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  const int flags = O_WRONLY | O_CREAT | O_TRUNC;  // kept open across the exec
  posix_spawn_file_actions_addopen(&actions, 1, OutPath.c_str(), flags, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, ErrPath.c_str(), flags, 0644);
  pid_t pid = 0;
  // posix_spawn takes Path as it is, without searching PATH.
  const int rc = posix_spawn(&pid, Path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// No executable suffix is needed on POSIX.
std::string ProgramFileName(const std::string& Name) { return Name; }

bool RunsOnWindows() { return false; }

}  // namespace plat
