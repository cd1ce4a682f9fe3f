// Process helpers for tests that start real programs: every wait is bounded
// and every process started is ended by its PID.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kt {

struct RunResult {
  int status = -1;      // exit status, or 128 + signal, or -1 on time-out
  std::string out;      // standard output
  std::string err;      // standard error
};

// Starts argv[0] (searched in PATH) with argv. Standard output and error go
// to outFile (appended; both) when it is given, else they are inherited.
// extraEnv holds "NAME=value" entries added to (or replacing in) the environment.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& outFile = "",
            const std::vector<std::string>& extraEnv = {});

// Runs argv to completion within timeoutMs, capturing both streams.
// A program still running at the deadline is killed and status is -1.
RunResult Run(const std::vector<std::string>& argv, int timeoutMs = 10000,
              const std::vector<std::string>& extraEnv = {});

// Runs argv with its standard output and error on a pseudo-terminal until
// it ends (at most timeoutMs); returns its exit status (-1 when it did not
// end) and adds what it wrote there to *seen (the terminal turns "\n"
// into "\r\n").
int RunOnTerminal(const std::vector<std::string>& argv, std::string* seen,
                  const std::vector<std::string>& extraEnv = {}, int timeoutMs = 30000);

// Waits up to timeoutMs for our child pid to end. Returns true and stores the
// exit status (128 + signal when killed) when it ended.
bool WaitExit(pid_t pid, int timeoutMs, int* status = nullptr);

// True while pid exists and is not a zombie. Zombies that are our children
// (or orphans handed to us as PID 1 of a test namespace) are reaped.
bool IsAlive(pid_t pid);

// SIGKILL, then reap. Safe on a pid that is already gone.
void Kill(pid_t pid);

// Reaps every ended child without blocking (orphans included when we are PID 1).
void ReapOrphans();

// Polls cond every stepMs until it holds or timeoutMs has passed.
bool WaitFor(const std::function<bool()>& cond, int timeoutMs, int stepMs = 10);

bool FileExists(const std::string& path);
std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& text);

// Paths of the build tree (bin/, lib/) and the source tree.
std::string BinPath(const std::string& name);
std::string SourcePath(const std::string& rel);

// Milliseconds on a monotonic clock, for measuring waits in tests.
long long NowMs();

}  // namespace kt
