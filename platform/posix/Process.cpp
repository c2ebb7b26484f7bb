/*
 * Starts, waits for and kills copies of the running executable on POSIX, and lets a root process
 * give up its rights. SpawnSelf finds its own binary through /proc/self/exe and puts the caller's
 * arguments after it. The ChildProcess it returns holds the pid that WaitChild and KillChild take.
 * WaitChild reports the exit code, or 128 plus the signal number for a killed child.
 */
#include "platform/Process.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <stdexcept>

extern char** environ;

namespace plat {

std::string SelfExecutablePath() {
  char buf[PATH_MAX];
  // One byte is kept back; readlink writes no terminator, so the string is built from the length
  // n.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) throw std::runtime_error("cannot read /proc/self/exe");
  return std::string(buf, static_cast<size_t>(n));
}

ChildProcess SpawnSelf(const std::vector<std::string>& Args) {
  const std::string exe = SelfExecutablePath();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  return ChildProcess{pid};
}

int WaitChild(ChildProcess& Child) {
  if (Child.Id <= 0) return -1;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(static_cast<pid_t>(Child.Id), &status, 0);
  } while (r < 0 && errno == EINTR);
  // The id is cleared even when waitpid fails, so a second wait returns -1 at once.
  Child.Id = 0;
  if (r < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL (9) yields 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void KillChild(ChildProcess& Child) {
  if (Child.Id > 0) kill(static_cast<pid_t>(Child.Id), SIGKILL);
}

void ExitNow(int Code) { _exit(Code); }

bool DropAdministratorRights() {
  if (geteuid() != 0) return true;
  uid_t uid = 65534;
  gid_t gid = 65534;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwnam_r("nobody", &pw, buf, sizeof buf, &found) == 0 && found) {
    uid = found->pw_uid;
    gid = found->pw_gid;
  }
  // Groups first: they cannot be changed once the user is no longer root.
  if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return false;
  // Succeeds only when neither the effective nor the real user is root any more.
  return geteuid() != 0 && getuid() != 0;
}

}  // namespace plat
