// Platform layer of the service: threads, locks, sleeps and ticks, the trace
// log, the local socket endpoints and host power. Everything above this layer
// reaches the operating system only through these declarations.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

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
#define TRACE_LEVEL_WARN 4u
#define TRACE_LEVEL_ERROR 8u

// Component bits and the names printed for them. Two names may share a bit.
#define COMP_UNKNOWN 0x0u
#define COMP_MESSAGE_SERVER 0x1u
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

  unsigned GetTraceLevel() const { return m_traceLevel.load(); }
  unsigned GetComponent() const { return m_component.load(); }
  unsigned GetLogTarget() const { return m_logTarget.load(); }

 private:
  OSCommonCriticalSection* m_pLock;  // made with the object, so creation never races
  char m_szLine[1024];
  std::atomic<unsigned> m_traceLevel;
  std::atomic<unsigned> m_component;
  std::atomic<unsigned> m_logTarget;
};

extern OSCommonTrace tracelog;

// Every error line is one literal that starts with the error prefix; these
// macros supply the prefix and its three arguments so call sites stay short.
#define KEL_LOG_ERROR(comp, compName, fmt, ...)                                      \
  tracelog.LogMessage((comp), TRACE_LEVEL_ERROR, "ERROR: [%15.15s] File: %s, Line %d - " fmt, \
                      (compName), __FILE__, __LINE__, ##__VA_ARGS__)
#define KEL_LOG_WARN(comp, compName, fmt, ...) \
  tracelog.LogMessage((comp), TRACE_LEVEL_WARN, "WARN:  [%15.15s] " fmt, (compName), ##__VA_ARGS__)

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

class OSCommonCriticalSection {
 public:
  OSCommonCriticalSection();
  ~OSCommonCriticalSection();
  void init();
  void uninit();
  void lock();
  void unlock();

 private:
  OSCommonCriticalSection(const OSCommonCriticalSection&) = delete;
  OSCommonCriticalSection& operator=(const OSCommonCriticalSection&) = delete;
  pthread_mutex_t* m_pMutex;
};

// Locks for the lifetime of a scope.
class OSCommonLock {
 public:
  explicit OSCommonLock(OSCommonCriticalSection& cs) : m_cs(cs) { m_cs.lock(); }
  ~OSCommonLock() { m_cs.unlock(); }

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

class OSCommonThread {
 public:
  OSCommonThread();
  virtual ~OSCommonThread();
  virtual int run() = 0;
  // Sets the run flag and starts run() on a new (detached) thread; -1 with
  // the flag cleared when no thread could be made.
  virtual int Start();
  // Clears the run flag; does not wait (the looping subclasses offer stop(wait)).
  virtual int Stop(int timeout, int force);

  int IsRunFlagSet() const { return m_bRun.load(); }

 protected:
  std::atomic<int> m_bRun;
  pthread_t m_hThread;

 private:
  static void* ThreadEntry(void* arg);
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

#define OSC_PIPE_DIR "/var/run/kelsvc"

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

 protected:
  std::atomic<int> m_fd;
  char m_szName[80];
  std::atomic<void*> m_pUserContext;
  std::atomic<int> m_refs;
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
  // table full: then the connection is closed at once).
  OSCommonPipe* WaitForConnection(int timeout);
  // Returns a ready client with a reference added for the caller (who
  // releases it), or NULL after waiting up to 10 ms for one.
  OSCommonPipe* ReadyToRead(int unused);
  // Waits up to ms for any client to have data or a new client to arrive;
  // 1 when something happened, 0 on time-out. Lets an idle loop wake at once.
  int WaitForReadable(int ms);
  int AddClient(OSCommonPipe* client);
  int RemoveClient(OSCommonPipe* client);

 protected:
  unsigned m_maxClients;
  OSCommonPipe** m_ppClients;
  int m_openCount;

 private:
  OSCommonPipe* NextReadyClient();
  bool ReplaceSlot(OSCommonPipe* from, OSCommonPipe* to);
  OSCommonPipe** TakeTable(unsigned* count);

  OSCommonCriticalSection m_tableLock;  // guards m_maxClients, m_ppClients, clientindex
  // The slot where the next search for a ready client starts. Kept per
  // endpoint: one index shared by endpoints of different sizes could point
  // past the end of a smaller table.
  unsigned clientindex;
  int m_wakeFd;  // readable after AddClient; wakes a wait for ready clients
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
}
