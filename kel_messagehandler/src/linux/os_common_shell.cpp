// Shell commands and, through them, host shutdown and restart.
#include <errno.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os_common_svc.h"

extern char** environ;

extern "C" {

int shellCommandWith(const char* shell, char* command, int wait) {
  if (command == NULL) return -1;
  // Built before the fork: the child of a threaded process may only make
  // async-signal-safe calls until it has replaced itself.
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), command, NULL};
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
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
