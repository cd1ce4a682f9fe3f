/*
 * Helpers that start test programs and watch them. Spawn and Run fork a child with stdin on
 * /dev/null, stdout and stderr redirected, and an environment that hides the host's kelctl
 * configuration; Run captures output in temporary files, Spawn appends it to a named file, and
 * RunOnTerminal reads it from a pseudo-terminal. Waiting is deadline-based polling, and exit
 * status is reported as the exit code, 128 plus the signal, or -1. Kill sends SIGKILL and then
 * reaps through WaitExit, so a killed child leaves no zombie.
 */
#include "proc_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <fstream>
#include <sstream>
#include <thread>

// The child assigns the merged list to this, so the program it execs inherits that environment.
extern char** environ;

namespace kt {

long long NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// kelctl reads configuration files from /etc and the user's home: a
// program a test starts sees none of the host's unless the test names its own.
static const char* const kNoHostConfig[] = {"KELCTL_SYSTEM_CONFIG=/nonexistent/kelctl.conf",
                                            "XDG_CONFIG_HOME=/nonexistent"};

// Drops each inherited entry whose name one of the defaults or given entries sets, then appends
// those entries. For example, given {"XDG_CONFIG_HOME=/x"}, the inherited and default XDG entries
// are both skipped and only /x is added.
static std::vector<std::string> MergedEnv(const std::vector<std::string>& given) {
  std::vector<std::string> extra(std::begin(kNoHostConfig), std::end(kNoHostConfig));
  extra.insert(extra.end(), given.begin(), given.end());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extra)
      if (x.substr(0, x.find('=')) == name) replaced = true;
    if (!replaced) env.push_back(entry);
  }
  // A later entry of the same name wins: the test's over the defaults.
  for (size_t i = 0; i < extra.size(); ++i) {
    std::string name = extra[i].substr(0, extra[i].find('='));
    bool overridden = false;
    for (size_t j = i + 1; j < extra.size(); ++j) {
      if (extra[j].substr(0, extra[j].find('=')) == name) overridden = true;
    }
    if (!overridden) env.push_back(extra[i]);
  }
  return env;
}

static pid_t SpawnFds(const std::vector<std::string>& argv, int outFd, int errFd,
                      const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env = MergedEnv(extraEnv);
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  // Both arrays are built before fork, so the child only duplicates descriptors, assigns environ
  // and execs; a descriptor of -1 leaves the inherited one in place.
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    if (outFd >= 0) dup2(outFd, 1);
    if (errFd >= 0) dup2(errFd, 2);
    environ = ev.data();
    execvp(av[0], av.data());
    // 127 is the status a caller sees when the exec itself fails.
    _exit(127);
  }
  return pid;
}

// Returns -1 if no pseudo-terminal could be made, or if the program has not been seen to exit
// before the deadline.
int RunOnTerminal(const std::vector<std::string>& argv, std::string* seen,
                  const std::vector<std::string>& extraEnv, int timeoutMs) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    if (master >= 0) close(master);
    return -1;
  }
  pid_t pid = Spawn(argv, ptsname(master), extraEnv);
  int status = -1;
  bool ended = false;
  // Keep reading until it has ended and nothing more is on its way.
  for (long long deadline = NowMs() + timeoutMs; NowMs() < deadline;) {
    pollfd pfd{master, POLLIN, 0};
    if (poll(&pfd, 1, 100) > 0) {
      char buf[512];
      ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) seen->append(buf, (size_t)n);
      // Exit is checked only when no output arrived, and the loop breaks on the next idle pass
      // after that, so output written just before exit is still read.
      if (n > 0) continue;
    }
    if (ended) break;
    ended = WaitExit(pid, 0, &status);
  }
  Kill(pid);
  close(master);
  return status;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::string& outFile,
            const std::vector<std::string>& extraEnv) {
  int fd = -1;
  // Stdout and stderr share this descriptor; with O_APPEND their writes land one after another
  // instead of overwriting each other.
  if (!outFile.empty()) fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_t pid = SpawnFds(argv, fd, fd, extraEnv);
  if (fd >= 0) close(fd);
  return pid;
}

static int DecodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // A child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// A timeout of 0 checks once. When waitpid fails, as for a process that is not our child, the
// result falls back to IsAlive and status is left unchanged.
bool WaitExit(pid_t pid, int timeoutMs, int* status) {
  long long deadline = NowMs() + timeoutMs;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      if (status) *status = DecodeStatus(st);
      return true;
    }
    if (r < 0) return !IsAlive(pid);
    if (NowMs() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

RunResult Run(const std::vector<std::string>& argv, int timeoutMs,
              const std::vector<std::string>& extraEnv) {
  char outName[] = "/tmp/kt_outXXXXXX";
  char errName[] = "/tmp/kt_errXXXXXX";
  int outFd = mkstemp(outName);
  int errFd = mkstemp(errName);
  RunResult res;
  pid_t pid = SpawnFds(argv, outFd, errFd, extraEnv);
  // On timeout the child is killed and whatever output it produced is still returned.
  if (!WaitExit(pid, timeoutMs, &res.status)) {
    Kill(pid);
    res.status = -1;
  }
  close(outFd);
  close(errFd);
  res.out = ReadFile(outName);
  res.err = ReadFile(errName);
  unlink(outName);
  unlink(errName);
  return res;
}

bool IsAlive(pid_t pid) {
  if (pid <= 0) return false;
  int st = 0;
  // Reaping our own zombie here means it counts as dead rather than lingering in /proc.
  if (waitpid(pid, &st, WNOHANG) == pid) return false;  // was our zombie
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return false;
  std::string line;
  std::getline(f, line);
  // The state letter follows the last ')' because the command name inside the parentheses may
  // itself contain spaces or parentheses.
  size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

void Kill(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  WaitExit(pid, 5000);
}

void ReapOrphans() {
  int st;
  while (waitpid(-1, &st, WNOHANG) > 0) {
  }
}

bool WaitFor(const std::function<bool()>& cond, int timeoutMs, int stepMs) {
  long long deadline = NowMs() + timeoutMs;
  for (;;) {
    // The condition is always evaluated at least once, even with a zero timeout.
    if (cond()) return true;
    if (NowMs() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
  }
}

bool FileExists(const std::string& path) {
  struct stat sb;
  // lstat means a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &sb) == 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  // False if the file could not be opened or written.
  return static_cast<bool>(f);
}

std::string BinPath(const std::string& name) { return std::string(KEL_BIN_DIR) + "/" + name; }
std::string SourcePath(const std::string& rel) { return std::string(KEL_SOURCE_DIR) + "/" + rel; }

}  // namespace kt
