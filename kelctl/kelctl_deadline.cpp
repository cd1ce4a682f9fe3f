#include "kelctl_deadline.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

const int kExitLibrary = 1;

// A child that died of a signal printed nothing of its own: without a word
// here the caller would see a failure with no reason at all.
int ExitStatus(int status) {
  if (WIFSIGNALED(status)) {
    fprintf(stderr, "kelctl: the call ended by signal %d (%s)\n", WTERMSIG(status),
            strsignal(WTERMSIG(status)));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : kExitLibrary;
}

}  // namespace

long long KelctlNowUs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

long long KelctlNowMs() { return KelctlNowUs() / 1000; }

std::string KelctlTimedOutText(int seconds) {
  return "kelctl: timed out after " + std::to_string(seconds) + " s\n";
}

void KelctlEndChild(pid_t pid) {
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

int KelctlRunWithin(int seconds, const std::function<int()>& run, bool* timedOut) {
  *timedOut = false;
  // The child holds the write end: it closes when the child ends, which
  // poll sees, so the wait sleeps and still ends at once. Close-on-exec, so
  // no program the child starts keeps it open after the child is gone.
  int ended[2];
  if (pipe2(ended, O_CLOEXEC) != 0) {
    perror("kelctl: pipe");
    return kExitLibrary;
  }
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    close(ended[0]);
    int rc = run();
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
  }
  close(ended[1]);
  if (pid < 0) {
    close(ended[0]);
    perror("kelctl: fork");
    return kExitLibrary;
  }
  long long deadline = KelctlNowMs() + seconds * 1000LL;
  for (;;) {
    long long left = deadline - KelctlNowMs();
    if (left <= 0) break;
    pollfd pfd = {ended[0], POLLIN, 0};
    int n = poll(&pfd, 1, (int)left);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    char byte;
    if (read(ended[0], &byte, 1) > 0) continue;  // nothing is written; ignore it
    close(ended[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return ExitStatus(status);
  }
  close(ended[0]);
  KelctlEndChild(pid);
  fputs(KelctlTimedOutText(seconds).c_str(), stderr);
  *timedOut = true;
  return kExitLibrary;
}
