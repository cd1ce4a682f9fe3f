// kelsvc: command line, daemon and monitor processes, PID file, signals, and
// the start and stop of the relay and the event thread.
//
// In daemon mode three processes take part: the launcher forks and exits,
// its child (the monitor) starts the worker and restarts it when it dies,
// and the worker runs the relay and the event thread. With -f or -e the
// launcher is itself the worker.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "kel_version.h"
#include "kelevent.h"
#include "message_server.h"
#include "os_common_svc.h"
#include "service_health.h"
#include "service_publish.h"
#include "service_publisher.h"


// Any path the system can open: a /dev/serial/by-id name easily passes 64.
#define DEVICE_NAME_MAX (PATH_MAX - 1)
#define QUICK_RUN_MS 9999u       // a worker that ran longer than this was not a quick death
#define QUICK_RESTART_LIMIT 5    // restarts counted above this end the monitor
#define EVENT_STOP_WAIT_MS 500   // how long the worker waits for the event thread at shutdown
#define STOP_WAIT_MS 10000       // how long -s waits for the service it signalled to end
#define SERVICE_RUNNING -2       // TakeServiceLock: another instance holds the lock

// Written by the signal handler: lock-free atomics are safe there.
static_assert(std::atomic<int>::is_always_lock_free, "bExit must be usable in a signal handler");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "masks must be usable in a signal handler");

std::atomic<int> bExit(0);
std::atomic<uint32_t> debugLevel(0);
std::atomic<uint32_t> debugComponent(0);
char szDeviceName[DEVICE_NAME_MAX + 1] = "/dev/ttyS2";
const char service_file[] = "/var/run/.zovasvc";
// Held (locked) by every process of a running service for its whole life:
// the launcher takes it before the daemon fork, and the monitor and the
// worker inherit it. The PID file alone cannot tell a running service: two
// starts can both find no service before either has written it, and a file
// left behind may name any process later. The file itself is never removed,
// so everyone always locks the same file.
const char service_lock_file[] = "/var/run/.zovasvc.lock";
static const char kSyslogIdent[] = "kelsvc";

DMessageServer msgServer;
CEventThread eventThread;
CServicePublisher publisher;

// sigaction flags the handler is (re)installed with; see InstallSignalHandlers.
static volatile sig_atomic_t g_sigFlags = 0;
// Write end of the worker's wake-up pipe, -1 elsewhere: a stop signal wakes
// the worker's main loop at once, whichever thread the signal lands on.
static volatile sig_atomic_t g_wakeFd = -1;
static int g_wakeReadFd = -1;
// Set by SIGUSR1; the worker's main loop reports the switch (the system log
// may not be written from a signal handler).
static volatile sig_atomic_t g_traceSwitched = 0;
// The worker's stop signals and SIGUSR1, read by its main loop; -1 where the
// handler takes them (the launcher, the monitor, a worker without one).
static int g_signalFd = -1;
static FILE* g_pidFile = nullptr;
static int g_lockFd = -1;  // the service lock, kept open for the life of the process

// ---------------------------------------------------------------------------
// Texts

static void show_header() {
  printf("\n*********************************************\n");
  printf(" KEL (KEL) Service\n");
  printf(" version %s (Build %s)\n", KEL_VERSION, KEL_BUILD);
  printf(" Copyright (c) the kelsvc developers\n");
  printf(" All rights reserved.\n");
  printf("*********************************************\n");
}

static void show_usage() {
  printf("\nUsage: \nkelsvc -d <devicename> -f\n\n");
  printf("    -d  specify device name (default = /dev/ttyS2)\n");
  printf("    -f  run service in foreground as app (default is daemon)\n");
  printf("    -s  stop service if it is running\n");
  printf("\n");
  printf("example: kelsvc -d /dev/ttyS2\n");
  printf("\n");
}

// ---------------------------------------------------------------------------
// Signals

static void sig_handler(int sig);

static void InstallHandler(int sig) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = sig_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = g_sigFlags;
  sigaction(sig, &sa, nullptr);
}

static void WakeMainLoop() {
  int fd = g_wakeFd;
  if (fd < 0) return;
  char byte = 0;
  if (write(fd, &byte, 1) < 0) {
    // The pipe is full: the main loop has a wake-up pending already.
  }
}

static void SwitchTrace() {
  uint32_t mask = debugLevel == 0 ? 0xFFFFFFFFu : 0u;
  debugLevel = mask;
  debugComponent = mask;
  tracelog.SetTraceLevel(mask);  // the component mask stays as it is
  g_traceSwitched = 1;
}

static void sig_handler(int sig) {
  int savedErrno = errno;
  switch (sig) {
    case SIGHUP:
    case SIGINT:
    case SIGQUIT:
    case SIGTERM:
      bExit = 1;
      WakeMainLoop();
      break;
    case SIGUSR1:
      SwitchTrace();
      WakeMainLoop();
      break;
    default:  // SIGPIPE: the write that caused it fails with an error instead
      break;
  }
  InstallHandler(sig);
  errno = savedErrno;
}

// The launcher and the monitor install the handler without SA_RESTART, so a
// stop signal interrupts the monitor's wait for its worker (which is how the
// monitor learns it is to end). The worker re-installs it with SA_RESTART,
// so that a SIGUSR1 never makes a blocking call of a relay thread fail; its
// main loop is woken through the pipe instead.
static void InstallSignalHandlers(int flags) {
  static const int kSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE, SIGUSR1};
  g_sigFlags = flags;
  for (int sig : kSignals) InstallHandler(sig);
}

// The worker, before it makes any thread, blocks its stop signals and
// SIGUSR1 (its threads inherit the mask) and reads them from a signalfd in
// its main loop. So no handler ever interrupts a thread of the running
// service and returns into whatever it was doing; a handler that returns
// into a library call is where the user-mode emulator of the 32-bit build
// loses the thread's TLS segment. Without a signalfd the handler stays in
// charge, as in the launcher and the monitor. SIGPIPE keeps its handler: it
// is raised in the thread that wrote, and every socket write asks for none.
static void TakeSignalsInMainLoop() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1}) sigaddset(&set, sig);
  int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return;
  // The commands the card has the service run start without this mask.
  OSCommonKeepCommandSignalMask();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
    close(fd);
    return;
  }
  g_signalFd = fd;
}

// What the handler would have done for each signal the worker took.
static void ReadTakenSignals() {
  struct signalfd_siginfo info;
  while (read(g_signalFd, &info, sizeof info) == (ssize_t)sizeof info) {
    if (info.ssi_signo == SIGUSR1)
      SwitchTrace();
    else
      bExit = 1;
  }
}

// ---------------------------------------------------------------------------
// PID file and process checks

// The ID in the PID file; 0 when there is no file or no number in it. An ID
// of 0 or less never names a single process (kill(-1, ...) would signal every
// process), so callers treat anything but a positive ID as "not running".
static pid_t ReadServicePid() {
  int fd = open(service_file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  FILE* f = fd >= 0 ? fdopen(fd, "r") : nullptr;
  if (!f) {
    if (fd >= 0) close(fd);
    return 0;
  }
  char text[32] = {0};
  if (!fgets(text, sizeof text, f)) text[0] = 0;
  fclose(f);
  // Parsed like "%d", but a number out of range names no process either.
  errno = 0;
  long pid = strtol(text, nullptr, 10);
  return (errno == 0 && pid > 0 && pid <= INT_MAX) ? (pid_t)pid : 0;
}

// A process that cannot be signalled (EPERM) still exists.
static int ProcessExists(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

static int LivePidInFile() {
  pid_t pid = ReadServicePid();
  return pid > 0 && ProcessExists(pid);
}

// The lock file as the stop command sees it: -1 when no service ever ran
// here (the file is made by the first start and stays); otherwise the
// descriptor, or -2 when this caller may not open it. Only root may, so
// another caller knows no more than the PID file tells.
static int OpenLockToAsk() {
  int fd = OSCommonOpenLockFile(service_lock_file, 0);
  if (fd >= 0) return fd;
  return errno == ENOENT ? -1 : -2;
}

static int StopCommand() {
  int lock = OpenLockToAsk();
  // Without a holder of the lock the PID file is stale: nothing is signalled.
  int running = lock == -2 ? 1 : lock >= 0 && OSCommonIsLockHeld(lock);
  pid_t pid = ReadServicePid();
  if (!running || pid <= 0 || !ProcessExists(pid)) {
    printf("Service (daemon) does not appear to be running\n");
    return 0;
  }
  // Stopped means gone: a start right after this command must not find the
  // old service still there (and then exit, leaving nothing running).
  if (kill(pid, SIGINT) != 0 || (lock >= 0 && OSCommonWaitLockFree(lock, STOP_WAIT_MS) != 0)) {
    printf("Failed to stop service (daemon)\n");
    return -1;
  }
  printf("Service (daemon) was stopped successfully\n");
  return 0;
}

// The already-running check and the claim in one step: the descriptor of
// the lock, now held by this process; SERVICE_RUNNING when another service
// holds it; -1 when the lock file cannot be opened (then a live process in
// the PID file still counts as a running service, as for a caller who may
// not open the lock file while root's service runs).
static int TakeServiceLock() {
  int fd = OSCommonOpenLockFile(service_lock_file, 1);
  if (fd < 0) {
    int err = errno;
    if (LivePidInFile()) return SERVICE_RUNNING;
    TRACE_ERROR(SERVICE, "unable to open service monitor file! error = %d\n\n", err);
    return -1;
  }
  if (OSCommonTryLock(fd) != 0) {
    close(fd);
    return SERVICE_RUNNING;
  }
  return fd;
}

// Opened as with "w", but never through a link planted at the path, and
// readable by all and writable by the owner whatever the umask (root's -s
// signals whatever ID the file holds).
static FILE* CreatePidFile() {
  int fd = open(service_file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  FILE* f = fchmod(fd, 0644) == 0 ? fdopen(fd, "w") : nullptr;
  if (!f) close(fd);
  return f;
}

static int WritePidFile() {
  FILE* f = CreatePidFile();
  if (!f) {
    // Without the file neither -s nor the monitor could find this worker,
    // so the worker ends (and a monitor tries again) rather than running on.
    TRACE_ERROR(SERVICE, "unable to open service monitor file! error = %d\n\n", errno);
    return -1;
  }
  if (fprintf(f, "%d\n", (int)getpid()) < 0 || fflush(f) != 0) {
    TRACE_ERROR(SERVICE, "unable to write PID to file! error = %d\n", errno);
    fclose(f);
    return -1;
  }
  g_pidFile = f;  // kept open for the life of the worker
  return 0;
}

static void RemovePidFile() {
  unlink(service_file);
  if (g_pidFile) fclose(g_pidFile);
  g_pidFile = nullptr;
}

// ---------------------------------------------------------------------------
// Command line

struct Options {
  int foreground;
  int header;
};

// A name that does not fit ends the process before anything is opened:
// running on another device than the one asked for is worse than not running.
static void SetDeviceName(const char* name) {
  if (strlen(name) > DEVICE_NAME_MAX) {
    fprintf(stderr, "Device name too long, MAX = %d\n", DEVICE_NAME_MAX);
    exit(-1);
  }
  snprintf(szDeviceName, sizeof szDeviceName, "%s", name);
}

static void SetForeground(Options* opt) {
  opt->foreground = 1;
  debugLevel = 0xFFFFFFFFu;
  debugComponent = 0xFFFFFFFFu;
}

// -h, -?, -s and every error end the process here.
static void ParseOptions(int argc, char** argv, Options* opt) {
  int c;
  while ((c = getopt(argc, argv, "d:fshve?")) != -1) {
    switch (c) {
      case 'd':
        SetDeviceName(optarg);
        break;
      case 'f':
        SetForeground(opt);
        break;
      case 'e':
        SetDeviceName("serialemulation");
        SetForeground(opt);
        break;
      case 's':
        exit(StopCommand());
      case 'v':
        opt->header = 1;
        break;
      default:  // -h, -?, an unknown option, -d without a name
        show_usage();
        exit(0);
    }
  }
}

// ---------------------------------------------------------------------------
// Daemon and monitor

// The daemon fork: 1 in the launcher, which has reported the start and is
// done; 0 in the child, which goes on as the monitor.
static int LaunchDaemon() {
  fflush(stdout);  // nothing buffered may be written twice after the fork
  pid_t pid = fork();
  if (pid < 0) exit(-1);  // no daemon: never report a start that did not happen
  if (pid == 0) return 0;
  printf("* Service is started as a background process (daemon)\n");
  return 1;
}

// The child of the daemon fork: no descriptors of the caller, a session of
// its own, and the root as working directory.
// The service lock (keepFd, never 0, 1 or 2) stays open: closing it would
// give up the lock.
static void DetachFromCaller(int keepFd) {
  int count = getdtablesize();
  for (int fd = 0; fd < count; ++fd)
    if (fd != keepFd) close(fd);
  // 0, 1 and 2 point to /dev/null, so that the PID file, the serial device
  // and the sockets never take those numbers and a stray write to standard
  // output or error can never reach the serial line or a client.
  int fd = open("/dev/null", O_RDWR);
  while (fd >= 0 && fd < 2) fd = dup(fd);
  if (setsid() < 0)
    TRACE_ERROR(SERVICE, "setsid call failed, unable to create new session!, error = %s\n",
                strerror(errno));
  if (chdir("/") != 0) {
    // Nothing depends on the working directory; it only must not pin a mount.
  }
}

// Supervises one worker: 1 when it is to be started again, 0 when the
// monitor is to end.
static int service_monitor(pid_t pid) {
  while (!bExit) {
    pid_t r = waitpid(pid, nullptr, 0);
    int err = errno;
    if (bExit) break;
    if (r < 0 && err == EINTR) continue;
    FILE* f = fopen(service_file, "r");
    if (!f) break;  // the worker removed it: a clean stop
    fclose(f);
    if (r == pid || (r < 0 && err == ECHILD)) return 1;
    OSCommonSleep(1000);
  }
  if (bExit && pid > 0) kill(pid, SIGTERM);
  return 0;
}

// Starts workers until one stops cleanly, a stop signal arrives, or workers
// keep dying quickly. Returns 1 in a new worker process, 0 in the monitor
// when it is to end.
static int RunMonitor() {
  int quickStarts = 0;
  for (;;) {
    uint32_t started = OSCommonGetTickCount();
    pid_t pid = fork();
    if (pid == 0) return 1;
    // A failed fork counts as a worker that died at once.
    if (pid > 0 && service_monitor(pid) == 0) return 0;
    if ((uint32_t)(OSCommonGetTickCount() - started) > QUICK_RUN_MS)
      quickStarts = 0;
    else if (quickStarts > QUICK_RESTART_LIMIT) {
      TRACE_ERROR(SERVICE, "service failed %d times in a row, not started again\n",
                  quickStarts + 1);
      return 0;
    }
    ++quickStarts;
    OSCommonSleep(1000);
    if (bExit) return 0;  // stopped during the pause: start nothing more
  }
}

// ---------------------------------------------------------------------------
// Worker

static void OpenWakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;  // the loop then just waits 1 s steps
  g_wakeReadFd = fds[0];
  g_wakeFd = fds[1];
}

// Waits up to ms for a stop signal (or any wake-up).
static void WaitForWake(int ms) {
  // A negative fd is ignored: without both, a plain wait.
  struct pollfd p[2] = {{g_wakeReadFd, POLLIN, 0}, {g_signalFd, POLLIN, 0}};
  if (poll(p, 2, ms) > 0) {
    char buf[16];
    if (p[0].revents != 0)
      while (read(g_wakeReadFd, buf, sizeof buf) > 0) {
      }
    if (p[1].revents != 0) ReadTakenSignals();
  }
}

// Shutdown: the event thread first, then the relay. The event thread may be
// inside the library waiting up to a minute for an event poll; stopping the
// relay closes every client socket, so that wait ends at once. Only then is
// the thread waited for, briefly: the library may still spend a second or
// two retrying a relay that is gone. If the thread has not finished by then,
// the worker ends with _exit, which runs no destructors, so the thread never
// sees a destroyed object; it simply ends with the process. The same holds
// for a relay thread that the message server's bounded stop left running
// (one stuck on the line).
static int StopWorker() {
  // The state file goes before the relay, whose socket directory goes only
  // when empty; a publisher stuck in a write may leave it behind, and
  // kelctl does not believe a file without a service.
  publisher.Stop(3000, 0);
  publisher.WaitStopped(EVENT_STOP_WAIT_MS);
  unlink(KEL_SERVICE_STATE_FILE);
  eventThread.Stop(3000, 0);
  int relayStopped = msgServer.StopServer(0) != -2;
  int stopped = eventThread.WaitStopped(EVENT_STOP_WAIT_MS) && relayStopped && publisher.IsStopped();
  RemovePidFile();
  if (!stopped) {
    fflush(nullptr);
    _exit(0);
  }
  return 0;
}

static void ReportTraceSwitch() {
  if (!g_traceSwitched) return;
  g_traceSwitched = 0;
  tracelog.Notice(debugLevel ? "Trace output switched on (SIGUSR1)\n" : "Trace output switched off (SIGUSR1)\n");
}

// Each change of state goes to the service manager once; the files are the
// publisher's.
static void NotifyStatus(uint64_t* lastStateVersion) {
  HealthSnapshot h = HealthGet();
  if (h.stateVersion == *lastStateVersion) return;
  *lastStateVersion = h.stateVersion;
  OSCommonNotifyService(("STATUS=" + HealthStatusLine(h, OSCommonWallClock())).c_str());
}

static void OnHealthChange() {
  WakeMainLoop();
  publisher.Wake();
}

// The service manager's watchdog ($WATCHDOG_USEC, for this process when
// $WATCHDOG_PID says so): 0 when none is asked for, else its period in ms.
static uint32_t WatchdogPeriodMs() {
  const char* usec = getenv("WATCHDOG_USEC");
  const char* pid = getenv("WATCHDOG_PID");
  if (usec == nullptr || (pid != nullptr && atol(pid) != (long)getpid())) return 0;
  unsigned long long period = strtoull(usec, nullptr, 10) / 1000;
  return period == 0 ? 0 : period > 0x7FFFFFFFull ? 0x7FFFFFFFu : (uint32_t)period;
}

// A poll of the card may take its 30 s and the library's retries; only a
// thread silent far longer is stuck.
static const uint32_t kEventStallMs = 180000;

struct Watchdog {
  uint32_t periodMs = 0;  // 0: no watchdog
  uint32_t lastCheck = 0;
  int stalled = -1;       // the thread last found stuck, -1: none
};

// Pings twice per period while every relay thread and the event thread show
// progress; a thread stuck in a wait makes the pings stop (once said in the
// log), and the service manager restarts the service. Returns the wait until
// the next ping is due (-1: none).
static int FeedWatchdog(Watchdog* w) {
  if (w->periodMs == 0) return -1;
  uint32_t half = w->periodMs / 2;
  uint32_t since = OSCommonGetTickCount() - w->lastCheck;
  if (since < half) return (int)(half - since);
  uint32_t eventLimit = w->periodMs > kEventStallMs ? w->periodMs : kEventStallMs;
  int stalled = HealthStalledThread(w->periodMs, eventLimit);
  if (stalled >= 0 && stalled != w->stalled)
    TRACE_ERROR(SERVICE, "the %s thread shows no progress: watchdog pings stop\n", kHealthThreadNames[stalled]);
  w->stalled = stalled;
  // A stalled thread is looked at again after the same wait.
  w->lastCheck = OSCommonGetTickCount();
  if (stalled < 0) OSCommonNotifyService("WATCHDOG=1");
  return (int)half;
}

static int RunWorker() {
  InstallSignalHandlers(SA_RESTART);
  TakeSignalsInMainLoop();
  OpenWakePipe();
  HealthReset(szDeviceName);
  HealthSetChangeHook(OnHealthChange);
  Watchdog watchdog;
  watchdog.periodMs = WatchdogPeriodMs();
  watchdog.lastCheck = OSCommonGetTickCount() - watchdog.periodMs;  // the first ping at once
  // The threads beat twice per period; without a watchdog they sleep until
  // there is work.
  if (watchdog.periodMs != 0) HealthSetIdleSlice(watchdog.periodMs < 4 ? 1 : (int)(watchdog.periodMs / 2));
  if (WritePidFile() != 0) return -1;
  if (msgServer.StartServer(szDeviceName) != 0) {
    // The PID file stays, so that a monitor starts a new worker.
    TRACE_ERROR(SERVICE, "failed to start message server\n\n");
    return -1;
  }
  eventThread.Start();
  const char* metrics = getenv("KELSVC_METRICS_FILE");
  publisher.SetMetricsFile(metrics != nullptr && metrics[0] != '\0' ? metrics : nullptr);
  publisher.Start();
  OSCommonNotifyService("READY=1");  // the socket listens: clients may come
  // Without a wake-up pipe the loop looks at the stop flag every second;
  // with one it sleeps until a signal, a change of state or a ping is due.
  uint64_t statusVersion = ~0ull;
  // A stop that came while the threads were being made ends the worker
  // before it reports a status, as the handler's flag did.
  if (g_signalFd >= 0) ReadTakenSignals();
  while (!bExit) {
    NotifyStatus(&statusVersion);
    int wait = FeedWatchdog(&watchdog);
    WaitForWake(g_wakeReadFd >= 0 ? wait : 1000);
    ReportTraceSwitch();
  }
  OSCommonNotifyService("STOPPING=1");
  return StopWorker();
}

// ---------------------------------------------------------------------------

int main(int argc, char** argv) {
  // Trace lines appear as they happen, also when the output goes to a file.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Options opt = {0, 0};
  bExit = 0;
  ParseOptions(argc, argv, &opt);
  // What the card makes the host do reaches the system log in every mode;
  // without a terminal to read, warnings and errors go there too. A daemon
  // opens it once it has left its caller's descriptors.
  if (opt.foreground) tracelog.SetSyslog(kSyslogIdent, !isatty(STDOUT_FILENO));

  if (opt.header) show_header();
  InstallSignalHandlers(0);
  tracelog.SetTraceLevel(debugLevel);
  tracelog.SetComponent(debugComponent);

  g_lockFd = TakeServiceLock();
  if (g_lockFd == SERVICE_RUNNING) {
    printf("Service is already running, exiting...\n");
    return 0;
  }
  if (g_lockFd < 0) return -1;
  if (opt.foreground) return RunWorker();

  if (LaunchDaemon()) return 0;
  DetachFromCaller(g_lockFd);
  tracelog.SetSyslog(kSyslogIdent);
  if (RunMonitor() == 0) return 0;
  return RunWorker();
}
