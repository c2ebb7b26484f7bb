#pragma once
// Child processes, for tests and tools that coordinate real processes.
//
// A child is the current executable started again with other arguments.
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

struct ChildProcess {
  int64_t Id = 0;  // 0: not started
};

// Path of the running executable, UTF-8.
std::string SelfExecutablePath();

// Starts the current executable with Args (argv[1..]). Throws std::runtime_error
// when the process cannot be started.
ChildProcess SpawnSelf(const std::vector<std::string>& Args);

// Waits for the child to end and returns its exit code; a child ended by a
// signal returns 128 + the signal number. Returns -1 when there is no such child.
int WaitChild(ChildProcess& Child);

// Ends the child at once, without letting it clean up (SIGKILL, TerminateProcess).
void KillChild(ChildProcess& Child);

// Ends the calling process at once with Code, as a crash would: no destructors,
// no exit handlers, no flushing of C or C++ stream buffers.
[[noreturn]] void ExitNow(int Code);

// Runs the rest of the calling process as an ordinary user, whom permissions
// stop (tests of folders that may be read but not written). True when the
// process has no administrator rights afterwards: on POSIX root takes the
// user and group of "nobody" (65534 when there is none) for good, and a
// process of any other user has none to give up. Windows: false, since a
// process cannot shed them there.
bool DropAdministratorRights();

}  // namespace plat
