#pragma once
// What a program receives from the system that starts it and what it hands
// on: its arguments, its standard streams, its environment and the programs
// it starts. Also the one question on which tests' expectations may differ
// by system.
//
// Thread safety: call ProgramArguments, SetBinaryStdStreams and
// SetEnvironmentValue from the main thread before other threads run;
// RunProgram may be called from any thread.
#include <string>
#include <vector>

namespace plat {

// The program's arguments (argv[0] first) as UTF-8. On Windows they are read
// from the system's UTF-16 command line, so that names outside the ANSI code
// page arrive whole; on POSIX they are Argv as given.
std::vector<std::string> ProgramArguments(int Argc, char** Argv);

// Makes standard output and error write bytes as they are: Windows' C
// runtime would otherwise turn every "\n" into "\r\n". No-op on POSIX.
void SetBinaryStdStreams();

// Sets the environment variable Name to Value, or removes it when Value is
// null. False when the system refuses.
bool SetEnvironmentValue(const std::string& Name, const char* Value);

// Starts the program at Path (UTF-8) with Args (argv[1..], UTF-8), its
// standard output written to OutPath and its standard error to ErrPath
// (files created or truncated), and waits for it: its exit code, or -1 when
// it cannot be started.
int RunProgram(const std::string& Path, const std::vector<std::string>& Args,
               const std::string& OutPath, const std::string& ErrPath);

// The file name of a program called Name on this system ("tdbinfo.exe" on
// Windows).
std::string ProgramFileName(const std::string& Name);

// True when the platform layer serves Windows. For tests whose expected
// results differ where Windows behaves differently from POSIX.
bool RunsOnWindows();

}  // namespace plat
