// Shell commands and, through them, host shutdown and restart.
#include <errno.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "os_common_svc.h"

extern char** environ;

// Written once before the caller makes its threads, read by the children.
static sigset_t g_commandMask;
static std::atomic<bool> g_haveCommandMask(false);

extern "C" {

void OSCommonKeepCommandSignalMask(void) {
  pthread_sigmask(SIG_SETMASK, nullptr, &g_commandMask);
  g_haveCommandMask = true;
}

int shellCommandWith(const char* shell, char* command, int wait) {
  if (command == NULL) return -1;
  // Built before the fork: the child of a threaded process may only make
  // async-signal-safe calls until it has replaced itself.
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), command, NULL};
  bool setMask = g_haveCommandMask;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (setMask) sigprocmask(SIG_SETMASK, &g_commandMask, NULL);
    execve(shell, argv, environ);
    _exit(127);
  }
  if (!wait) return 0;
  int status = 0;
  // An interrupted wait is waited again: reporting it as success would claim
  // an outcome nobody has seen (and leave the child unreaped).
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

int shellCommand(char* command, int wait) { return shellCommandWith("/bin/sh", command, wait); }

int OSCommonShutdownSystem(void) {
  char command[] = "shutdown -h now";
  return shellCommand(command, 1) == 0 ? 0 : -1;
}

int OSCommonRestartSystem(void) {
  char command[] = "shutdown -r now";
  return shellCommand(command, 1) == 0 ? 0 : -1;
}

}  // extern "C"
