/*
 * i386_stop_loop: starts "kelsvc -e" again and again, stops each run with
 * SIGINT or SIGTERM (alternately) once its socket is up and its threads are
 * waiting, and reports how each run ended. Used by scripts/i386_system_check.sh,
 * once as the init of a 32-bit guest kernel and once under qemu-user, so
 * that both figures come from the same binaries and the same steps.
 *
 *   i386_stop_loop [--guest] KELSVC RUNS [SETTLE_MS]
 *
 * With --guest (as the guest's init) it first mounts what the service needs
 * (/proc, /dev, /dev/pts, a tmpfs on /run and /tmp) and powers the machine
 * off at the end. Without it, it expects mount and PID namespaces of its
 * own (tests/support/in_ns.sh), since the service keeps fixed paths under /run.
 *
 * One line per run ("run N SIGINT: exit 0", "... signal 11 (fault)"), then
 * "stop-loop: runs=R clean=C faults=F other=O". A fault is an end by
 * SIGSEGV, SIGBUS, SIGILL or SIGABRT; other is any other unclean end,
 * including a service that did not start or did not end in time.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define SOCKET_PATH "/var/run/kelsvc/.KelMessageHandlerService"
#define OUT_PATH "/run/kelsvc.out"
#define START_LIMIT_MS 60000  /* the guest's software-emulated processor is slow */
#define STOP_LIMIT_MS 20000

static long long NowMs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void SleepMs(int ms) {
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

static int Exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

/* Waits up to ms for pid to end: 1 and its status when it did. */
static int WaitEnd(pid_t pid, int ms, int* status) {
  long long deadline = NowMs() + ms;
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return 1;
    if (r < 0 && errno != EINTR) return 0;
    if (NowMs() >= deadline) return 0;
    SleepMs(20);
  }
}

static void ShowOutputTail(void) {
  char buf[2048];
  int fd = open(OUT_PATH, O_RDONLY);
  if (fd < 0) return;
  off_t size = lseek(fd, 0, SEEK_END);
  lseek(fd, size > (off_t)sizeof buf - 1 ? size - (off_t)(sizeof buf - 1) : 0, SEEK_SET);
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return;
  buf[n] = 0;
  printf("  --- end of the service's output ---\n%s\n  ---\n", buf);
}

static void SetUpGuest(void) {
  mount("proc", "/proc", "proc", 0, NULL);
  mount("devtmpfs", "/dev", "devtmpfs", 0, NULL);
  mkdir("/dev/pts", 0755);
  mount("devpts", "/dev/pts", "devpts", 0, "ptmxmode=0666");
  mount("tmpfs", "/run", "tmpfs", 0, NULL);
  mount("tmpfs", "/tmp", "tmpfs", 0, NULL);
}

int main(int argc, char** argv) {
  int guest = argc > 1 && strcmp(argv[1], "--guest") == 0;
  if (guest) {
    SetUpGuest();
    --argc;
    ++argv;
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc < 3) {
    fprintf(stderr, "usage: %s KELSVC RUNS [SETTLE_MS]\n", argv[0]);
    if (guest) reboot(RB_POWER_OFF);
    return 64;
  }
  const char* kelsvc = argv[1];
  int runs = atoi(argv[2]);
  int settleMs = argc > 3 ? atoi(argv[3]) : 1000;
  int clean = 0, faults = 0, other = 0;
  for (int i = 1; i <= runs; ++i) {
    int sig = i % 2 ? SIGINT : SIGTERM;
    const char* sigName = sig == SIGINT ? "SIGINT" : "SIGTERM";
    unlink(OUT_PATH);
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(OUT_PATH, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
      execl(kelsvc, kelsvc, "-e", (char*)NULL);
      _exit(127);
    }
    if (pid < 0) {
      printf("run %d: fork failed: %s\n", i, strerror(errno));
      ++other;
      continue;
    }
    int status = 0;
    long long deadline = NowMs() + START_LIMIT_MS;
    while (!Exists(SOCKET_PATH) && NowMs() < deadline && !WaitEnd(pid, 0, &status)) SleepMs(20);
    if (!Exists(SOCKET_PATH)) {
      printf("run %d: the service did not start\n", i);
      ShowOutputTail();
      kill(pid, SIGKILL);
      WaitEnd(pid, STOP_LIMIT_MS, &status);
      ++other;
      continue;
    }
    SleepMs(settleMs);  /* the event thread and the publisher are now waiting */
    long long t0 = NowMs();
    kill(pid, sig);
    if (!WaitEnd(pid, STOP_LIMIT_MS, &status)) {
      printf("run %d %s: did not end within %d ms\n", i, sigName, STOP_LIMIT_MS);
      kill(pid, SIGKILL);
      WaitEnd(pid, STOP_LIMIT_MS, &status);
      ++other;
      continue;
    }
    long long took = NowMs() - t0;
    if (WIFEXITED(status)) {
      printf("run %d %s: exit %d after %lld ms\n", i, sigName, WEXITSTATUS(status), took);
      if (WEXITSTATUS(status) == 0) {
        ++clean;
      } else {
        ++other;
        ShowOutputTail();
      }
    } else if (WIFSIGNALED(status)) {
      int s = WTERMSIG(status);
      int fault = s == SIGSEGV || s == SIGBUS || s == SIGILL || s == SIGABRT;
      printf("run %d %s: signal %d (%s)%s\n", i, sigName, s, strsignal(s), fault ? " (fault)" : "");
      if (fault)
        ++faults;
      else
        ++other;
    } else {
      printf("run %d %s: status 0x%x\n", i, sigName, status);
      ++other;
    }
    /* Whatever a faulting run left behind would stop the next start. */
    unlink(SOCKET_PATH);
    rmdir("/var/run/kelsvc");
  }
  printf("stop-loop: runs=%d clean=%d faults=%d other=%d\n", runs, clean, faults, other);
  if (guest) {
    sync();
    reboot(RB_POWER_OFF);
  }
  return faults || other ? 1 : 0;
}
