// Platform layer of the service: threads, locks, sleeps and ticks, the trace
// log, the local socket endpoints and host power. Everything above this layer
// reaches the operating system only through these declarations.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/epoll.h>

#include <atomic>
#include <vector>

#include "service_paths.h"
#include "thread_annotations.h"

// ---------------------------------------------------------------------------
// Result codes shared by the platform layer and the relay.
enum {
  OSC_OK = 0,
  OSC_FAILED = -1,
  OSC_TIMEOUT = -2,
  OSC_INVALID = -3,
  OSC_NO_FIT = -4,
};

// ---------------------------------------------------------------------------
// Trace log

// Level bits.
#define TRACE_LEVEL_DEBUG 1u  // detail behind a warning or error: only when tracing
#define TRACE_LEVEL_WARN 4u
#define TRACE_LEVEL_ERROR 8u

// Component bits and the names printed for them. Two names may share a bit.
#define COMP_UNKNOWN 0x0u
#define COMP_MESSAGE_SERVER 0x1u
#define COMP_SERVICE 0x2u
#define COMP_OS_COMMON 0x4u
#define COMP_SERIAL 0x8u
#define COMP_KELACCESS 0x10u
#define COMP_READ_THREAD 0x20u
#define COMP_WRITE_THREAD 0x40u
#define COMP_CONNECTION_THREAD 0x80u
#define COMP_EVENT_THREAD 0x200u
#define COMP_VIDOZE 0x400u
#define COMP_XML 0x800u

#define COMPNAME_UNKNOWN "Unknown"
#define COMPNAME_MESSAGE_SERVER "MessageServer"
#define COMPNAME_SERVICE "KelService"
#define COMPNAME_OS_COMMON "LinuxOSCommonSvc"
#define COMPNAME_SERIAL_DRIVER "LinuxSerialInterface"
#define COMPNAME_SERIAL_CONNECTION "SerialConnectionInterface"
#define COMPNAME_KELACCESS "KelAccessApi"
#define COMPNAME_READ_THREAD "SerialReadThread"
#define COMPNAME_WRITE_THREAD "SerialWriteThread"
#define COMPNAME_CONNECTION_THREAD "ClientConnectionThread"
#define COMPNAME_EVENT_THREAD "KelEventThread"
#define COMPNAME_VIDOZE "Vidoze"
#define COMPNAME_VIDOZE_FTP "VidozeFtp"
#define COMPNAME_XML "VidozeXmlTcpXport"
#define COMPNAME_SSL "LinuxSSLSocket"

// The bits of the names that share one, so that every name has its bit.
#define COMP_SERIAL_DRIVER COMP_SERIAL
#define COMP_SERIAL_CONNECTION COMP_SERIAL
#define COMP_VIDOZE_FTP COMP_VIDOZE
#define COMP_SSL COMP_XML

class OSCommonCriticalSection;

class OSCommonTrace {
 public:
  OSCommonTrace();
  ~OSCommonTrace();

  // Formats and prints one line when level, component and target all pass.
  int LogMessage(unsigned component, unsigned level, const char* fmt, ...)
      __attribute__((format(printf, 4, 5)));

  // Single word stores; safe from a signal handler.
  void SetTraceLevel(unsigned level);
  void SetComponent(unsigned component);
  void SetLogTarget(unsigned target);
  // The calling thread's lines are dropped while *flag is non-zero: a
  // thread being stopped fails its last calls (the relay it talks to is
  // going), and a stop under way is not a failure to report. NULL: none.
  static void SetThreadQuietFlag(const std::atomic<int>* flag);

  // Opens the system log under ident (kept, not copied); NULL closes it.
  // Notices always go there once it is open; with warnings set, every
  // warning and error does too, whatever the masks: for a daemon, whose
  // standard output goes nowhere. On a terminal a person reads the trace.
  void SetSyslog(const char* ident, int warnings = 1);
  // One line for the operator, not a trace message: printed to standard
  // output and, when the system log is open, logged there as a notice.
  void Notice(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  unsigned GetTraceLevel() const { return m_traceLevel.load(); }
  unsigned GetComponent() const { return m_component.load(); }
  unsigned GetLogTarget() const { return m_logTarget.load(); }

 private:
  OSCommonCriticalSection* m_pLock;  // made with the object, so creation never races
  char m_szLine[1024] GUARDED_BY(m_pLock);
  std::atomic<unsigned> m_traceLevel;
  std::atomic<unsigned> m_component;
  std::atomic<unsigned> m_logTarget;
  std::atomic<int> m_bSyslog;  // 0 closed, 1 notices, 2 notices, warnings and errors
};

extern OSCommonTrace tracelog;

// Every error line is one literal that starts with the error prefix; these
// macros supply the prefix and its three arguments so call sites stay short.
#define KEL_LOG_ERROR(comp, compName, fmt, ...)                                      \
  tracelog.LogMessage((comp), TRACE_LEVEL_ERROR, "ERROR: [%15.15s] File: %s, Line %d - " fmt, \
                      (compName), __FILE__, __LINE__, ##__VA_ARGS__)
#define KEL_LOG_WARN(comp, compName, fmt, ...) \
  tracelog.LogMessage((comp), TRACE_LEVEL_WARN, "WARN:  [%15.15s] " fmt, (compName), ##__VA_ARGS__)
// Tracing for whoever switched it on; never in the system log.
#define KEL_LOG_DEBUG(comp, compName, fmt, ...) \
  tracelog.LogMessage((comp), TRACE_LEVEL_DEBUG, "DEBUG: [%15.15s] " fmt, (compName), ##__VA_ARGS__)

// The system's reason behind a failed platform call, kept for the calling
// thread beside the result code (which stays what the interface defines), so
// that the failure's own log line can be followed by why in the trace.
struct OSCommonError {
  const char* context;  // the call that failed (a literal); NULL: none yet
  int code;             // the errno it left
};
// Keeps context and err as this thread's last failure and returns result.
int OSCommonKeepError(const char* context, int err, int result);
OSCommonError OSCommonLastError();
// "reason: <call>: <strerror>" for this thread's last failure, at the debug
// level, under component; nothing when there is none.
void OSCommonTraceLastError(unsigned component);
// "<call>: <strerror>" for this thread's last failure, for an operator's line.
void OSCommonDescribeLastError(char* text, size_t size);

// How every component logs: TRACE_ERROR(READ_THREAD, "...") takes the bit
// COMP_READ_THREAD and the name COMPNAME_READ_THREAD, so a component's lines
// cannot drift apart from its bit and name from one file to the next.
#define TRACE_ERROR(who, fmt, ...) KEL_LOG_ERROR(COMP_##who, COMPNAME_##who, fmt, ##__VA_ARGS__)
#define TRACE_WARN(who, fmt, ...) KEL_LOG_WARN(COMP_##who, COMPNAME_##who, fmt, ##__VA_ARGS__)
#define TRACE_DEBUG(who, fmt, ...) KEL_LOG_DEBUG(COMP_##who, COMPNAME_##who, fmt, ##__VA_ARGS__)

extern "C" {
int OSCommonTraceLogMessage(int component, int level, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void OSCommonTraceLogSetLevel(int level);
void OSCommonTraceLogSetComponent(int component);
void OSCommonTraceLogSetTarget(int target);
int OSCommonPrint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
}

// ---------------------------------------------------------------------------
// Threads, locks and time

class CAPABILITY("mutex") OSCommonCriticalSection {
 public:
  OSCommonCriticalSection();
  ~OSCommonCriticalSection();
  void init();
  void uninit();
  void lock() ACQUIRE();
  void unlock() RELEASE();

 private:
  OSCommonCriticalSection(const OSCommonCriticalSection&) = delete;
  OSCommonCriticalSection& operator=(const OSCommonCriticalSection&) = delete;
  pthread_mutex_t* m_pMutex;
};

// Locks for the lifetime of a scope.
class SCOPED_CAPABILITY OSCommonLock {
 public:
  explicit OSCommonLock(OSCommonCriticalSection& cs) ACQUIRE(cs) : m_cs(cs) { m_cs.lock(); }
  ~OSCommonLock() RELEASE() { m_cs.unlock(); }

 private:
  OSCommonCriticalSection& m_cs;
};

// A wake-up for loops that would otherwise sleep a fixed step: the loop
// waits up to its step, and returns early when another thread calls Set().
// Auto-reset, meant for one waiting thread.
class OSCommonEvent {
 public:
  OSCommonEvent();
  ~OSCommonEvent();
  void Set();
  // 1 when Set() was called since the last wait (and clears it), 0 on time-out.
  int Wait(int ms);

 private:
  OSCommonEvent(const OSCommonEvent&) = delete;
  OSCommonEvent& operator=(const OSCommonEvent&) = delete;
  pthread_mutex_t m_mutex;
  pthread_cond_t m_cond;
  int m_bSet;
};

// The life cycle every thread of the service shares. Start() raises the run
// flag and starts run(); a stop request (Stop, or stop) lowers it and wakes
// the thread from whatever it waits in (WakeForStop). A looping run() says
// when its set-up has succeeded (SetRunning) and when it is done with the
// object for good (SetStopped, its last use of it), and stop(1) or
// WaitStopped wait for the latter, woken by it.
class OSCommonThread {
 public:
  OSCommonThread();
  virtual ~OSCommonThread();
  virtual int run() = 0;
  // Sets the run flag and starts run() on a new (detached) thread; -1 with
  // the flag cleared when no thread could be made. m_bStopped is cleared
  // before the thread exists, so an owner that stops and waits right after
  // Start() cannot take a thread still in its set-up for one that has ended.
  virtual int Start();
  // The stop request; does not wait. Callers pass a time-out (3000) and 0:
  // waiting is stop(1)'s or WaitStopped's job, and a POSIX thread has no
  // safe forced stop, so neither argument changes what it does.
  virtual int Stop(int timeout, int force);

  // The stop protocol: when the thread is not running, the class's warning;
  // otherwise the stop request and, with wait non-zero, a wait without limit
  // until run() is done with the object.
  void stop(int wait);
  // 1 once run() is done with this object (or never began); 0 when
  // timeoutMs ran out first. A negative timeoutMs waits without limit.
  int WaitStopped(int timeoutMs = -1);
  int IsStopped() const { return m_bStopped.load(); }
  int IsRunFlagSet() const { return m_bRun.load(); }

 protected:
  // Cuts short whatever the thread waits in; called after m_bRun is lowered.
  virtual void WakeForStop() {}
  // The class's line for a stop of a thread that is not running.
  virtual void WarnNotRunning() {}
  // run()'s set-up succeeded: it enters its loop.
  void SetRunning() { m_bStopped = 0; }
  // run()'s last use of the object: the owner may delete it once this is seen.
  void SetStopped();

  std::atomic<int> m_bRun;
  pthread_t m_hThread;
  std::atomic<int> m_bStopped;

 private:
  static void* ThreadEntry(void* arg);

  // Guards nothing but the wake-up of WaitStopped; SetStopped signals under it.
  pthread_mutex_t m_stopMutex;
  pthread_cond_t m_stoppedCond;
};

extern "C" {
void OSCommonSleep(int ms);
uint32_t OSCommonGetTickCount(void);
// Tick count for a given wall-clock time (what OSCommonGetTickCount computes).
uint32_t OSCommonTickCountAt(long long seconds, long long microseconds);

// Two's complement of the byte sum: a consistent SPCMP message adds up to 0.
int OSCommonGetChecksum(unsigned char* data, unsigned length);
}

// ---------------------------------------------------------------------------
// Local socket endpoints

#define OSC_PIPE_DIR KEL_SERVICE_DIR

class OSCommonPipe {
 public:
  explicit OSCommonPipe(int fd = -1);
  virtual ~OSCommonPipe();
  virtual int Create(char* name);
  virtual int Close();
  virtual int Read(char* pBuff, unsigned length, unsigned timeout);
  virtual int Write(char* pBuff, unsigned length);

  int GetFD() const { return m_fd.load(); }
  // After a failed Create: true when no service can be there to answer (no
  // socket at all, or one this process may not reach), so waiting for it
  // is pointless.
  bool ServerAbsent() const { return m_serverAbsent; }
  void SetUserContext(void* ctx) { m_pUserContext.store(ctx); }
  void* GetUserContext() const { return m_pUserContext.load(); }

  // An endpoint may be used by a thread while another takes it out of a
  // table: each user holds a reference, and the last Release deletes it.
  // A new endpoint holds one reference (its owner's).
  void AddRef();
  void Release();
  // Ends the connection for the peer at once while users still hold the
  // descriptor; it is closed for good when the last reference goes.
  void Shutdown();

  // Non-blocking pieces for a reader that must never wait on one peer:
  // ReadAvailable takes what is there (>0 bytes, 0 end of stream, -2
  // nothing yet, -1 error); Peek looks without taking (bytes, 0 for none or
  // end of stream); HasHungUp: 0 the peer is there, 1 it has shut down its
  // sending side, 2 it has closed the connection altogether.
  int ReadAvailable(char* pBuff, unsigned length);
  int Peek(char* pBuff, unsigned length);
  int HasHungUp();
  // Write with a bound: -2 when the peer has not taken everything within ms.
  int WriteWithin(char* pBuff, unsigned length, unsigned ms);

  // Set once the peer's hang-up was seen while it still had data for the
  // reader: waits for hang-ups then pass over it (the reader drops it).
  void SetHangupSeen() { m_bHangupSeen = 1; }
  int HangupSeen() const { return m_bHangupSeen.load(); }
  // Set by the server endpoint when a wait saw this peer hang up: only such
  // clients need a closer look (HasHungUp) from the connection thread.
  void SetHangupPending(int pending) { m_bHangupPending = pending; }
  int HangupPending() const { return m_bHangupPending.load(); }
  // Set when a server endpoint took it out of its table: it is on its way
  // out, and whoever still holds it only lets go of it.
  void SetRemoved() { m_bRemoved = 1; }
  int IsRemoved() const { return m_bRemoved.load(); }

  // Bytes of a message not yet complete, kept between reads by the
  // endpoint's single reader, and the tick count of their first byte.
  std::vector<unsigned char>& Partial() { return m_partial; }
  uint32_t PartialSince() const { return m_partialSince; }
  void SetPartialSince(uint32_t tick) { m_partialSince = tick; }

 protected:
  std::atomic<int> m_fd;
  char m_szName[80];
  std::atomic<void*> m_pUserContext;
  std::atomic<int> m_refs;
  std::vector<unsigned char> m_partial;
  uint32_t m_partialSince;
  std::atomic<int> m_bHangupSeen;
  std::atomic<int> m_bHangupPending;
  std::atomic<int> m_bRemoved;
  bool m_serverAbsent = false;
};

// The listening side: the socket directory and file, and a table of accepted
// clients. The table owns one reference of each client in it.
//
// Several threads use one server endpoint at once (the connection thread
// adds and removes clients, the write thread looks for ready ones), so the
// table and clientindex are guarded by a lock inside the endpoint, and every
// client pointer handed out carries a reference of its own:
// - WaitForConnection and ReadyToRead return a client with one reference
//   added for the caller, who must Release() it when done with it.
// - AddClient takes over one reference from the caller when it succeeds
//   (on failure the caller keeps it).
// - RemoveClient and Close take a client out of the table, Shutdown() it (its
//   peer sees the end at once) and drop the table's reference; the endpoint
//   is deleted, and its descriptor closed, when its last holder releases it
//   (at once when nobody else holds it).
class OSCommonServerPipe : public OSCommonPipe {
 public:
  OSCommonServerPipe();
  ~OSCommonServerPipe() override;
  using OSCommonPipe::Create;
  int Create(char* name, unsigned maxClients);
  int Close() override;
  // Accepts one client within timeout ms and puts it in the table; returns
  // it with a reference for the caller, or NULL (none came, accept failed,
  // table full: then the connection is closed at once). The wait ends early,
  // with NULL, when a client in the table hangs up (its HangupPending is
  // then set), so that its slot can be freed at once; clients handed to
  // IgnoreHangup are not watched. CancelWaits also ends it.
  OSCommonPipe* WaitForConnection(int timeout);
  // Returns a ready client with a reference added for the caller (who
  // releases it), or NULL after waiting up to 10 ms for one.
  OSCommonPipe* ReadyToRead(int unused);
  // Waits up to ms (a negative ms: for as long as it takes) for a client in
  // the table to have data; 1 when something happened, 0 on time-out.
  int WaitForReadable(int ms);
  int AddClient(OSCommonPipe* client);
  int RemoveClient(OSCommonPipe* client);
  // Marks HangupPending on every client whose hang-up is there now, with
  // one look at the connection set (no wait).
  void MarkHangups() { WaitForListener(0); }
  // The client's hang-up has been seen; it no longer ends connection waits.
  void IgnoreHangup(OSCommonPipe* client);
  // Ends every wait of this endpoint, under way or to come, until
  // ResumeWaits: a stopping thread must not sleep on until its next event.
  void CancelWaits();
  void ResumeWaits();

 protected:
  unsigned m_maxClients GUARDED_BY(m_tableLock);
  OSCommonPipe** m_ppClients GUARDED_BY(m_tableLock);
  int m_openCount;

 private:
  OSCommonPipe* NextReadyClient() REQUIRES(m_readyLock);
  // Marks in m_ready the slots with data to read, as one readiness wait up
  // to ms reports them; the number marked.
  int CollectReady(int ms) REQUIRES(m_readyLock);
  // Waits up to ms on the hang-up set: bit 1 of the result: the listener is
  // readable, bit 2: a client hung up (marked HangupPending).
  int WaitForListener(int ms);
  bool ReplaceSlot(OSCommonPipe* from, OSCommonPipe* to, unsigned* slot) REQUIRES(m_tableLock);
  OSCommonPipe** TakeTable(unsigned* count);
  void Watch(unsigned slot, OSCommonPipe* client) REQUIRES(m_tableLock);
  void Unwatch(OSCommonPipe* client) REQUIRES(m_tableLock);

  OSCommonCriticalSection m_tableLock;  // guards m_maxClients, m_ppClients, clientindex
  // The slot where the next search for a ready client starts. Kept per
  // endpoint: one index shared by endpoints of different sizes could point
  // past the end of a smaller table.
  unsigned clientindex GUARDED_BY(m_tableLock);
  // Two readiness sets kept current as clients come and go, so that a wait
  // costs one call whatever the number of clients: the readers' set (data
  // to read) and the connection set (the listener and clients' hang-ups).
  // Each also holds m_cancelFd. Events carry the slot number.
  int m_readEpoll;
  int m_hangupEpoll;
  int m_cancelFd;
  // Guards m_events and m_ready (one reader at a time); taken before m_tableLock.
  OSCommonCriticalSection m_readyLock ACQUIRED_BEFORE(m_tableLock);
  std::vector<struct epoll_event> m_events GUARDED_BY(m_readyLock);
  std::vector<char> m_ready GUARDED_BY(m_readyLock);
};

// ---------------------------------------------------------------------------
// Host power

extern "C" {
int shellCommand(char* command, int wait);
// shellCommand with the shell's path as a parameter, so that a test can
// stand in a shell that is missing; the service always uses "/bin/sh".
int shellCommandWith(const char* shell, char* command, int wait);
int OSCommonShutdownSystem(void);
int OSCommonRestartSystem(void);
// Records the calling thread's signal mask as the one every later command
// starts with. A process that blocks signals in all its threads (to take
// them synchronously) calls it first: a command must not inherit signals
// held back for the caller's sake, or it could not be stopped by them.
void OSCommonKeepCommandSignalMask(void);
}

// ---------------------------------------------------------------------------
// Files only the service may trust

extern "C" {
// Opens a lock file without following a link, close-on-exec; create makes it
// (mode 0600, also set on a file that was there). Descriptor (never 0, 1 or
// 2), or -1 with errno set.
int OSCommonOpenLockFile(const char* path, int create);
// Takes the exclusive lock on fd without waiting: 0, or -1 when another
// holds it. Held until every descriptor of this open file is closed (also
// those a forked child inherited); never released explicitly, since an
// unlock through one of them would drop it for all.
int OSCommonTryLock(int fd);
// 1 when some other open file holds the exclusive lock, else 0.
int OSCommonIsLockHeld(int fd);
// Waits up to timeoutMs for the lock to be free: 0, or -2 on time-out.
int OSCommonWaitLockFree(int fd, int timeoutMs);
// Makes path a directory of this user alone with the given mode, removing
// whatever else is found there (a link, a file, a directory of another user
// or with group or other access). 0, or -1.
int OSCommonMakePrivateDir(const char* path, unsigned mode);
// Makes this process not dumpable before it holds a secret: no core file,
// no tracing or reading of its memory by other processes of its user; kept
// by forked children. 0, or -1.
int OSCommonKeepSecretsPrivate(void);
}

// ---------------------------------------------------------------------------
// Service manager

extern "C" {
// Sends state (for example "READY=1") to the service manager that started us
// when it asked for notices ($NOTIFY_SOCKET); 0 when sent, 1 when nobody
// asked, -1 on failure.
int OSCommonNotifyService(const char* state);
}

// ---------------------------------------------------------------------------
// Wall clock and published files

extern "C" {
// Seconds since the epoch, for what people read (the tick count is for waits).
int64_t OSCommonWallClock(void);
// t as local "YYYY-MM-DD HH:MM:SS" in text (of size bytes).
void OSCommonFormatWallTime(int64_t t, char* text, size_t size);
// Replaces the file at path with length bytes of text in one step: written to
// a temporary file in the same directory, which then takes path's place, so a
// reader sees the old file or the new one, never half of one. 0, or -1.
int OSCommonReplaceFile(const char* path, const char* text, size_t length, unsigned mode);
}
