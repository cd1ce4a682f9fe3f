// The event thread: polls the controller for events and acts on them (host
// shutdown and restart, host information, holding the relay during a
// controller reset). It reaches the controller only through the library's
// interface table, as one more local client of the relay.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "os_common_svc.h"
#include "vidoze.h"

// Results of ProcessEvents that end the cycle differently from a plain poll.
#define KEL_EVENT_SHUTDOWN (-7)
#define KEL_EVENT_RESTART (-8)
#define KEL_EVENT_RESET (-10)

class CEventThread : public OSCommonThread {
 public:
  CEventThread();
  ~CEventThread() override;

  int run() override;
  int Start() override;

  int ProcessEvents(char* text);
  char* GetNameValuePair(char* text, char* name, int nameSize, char* value, int valueSize);
  int ProcessKelReset();

 protected:
  // Cuts short any pause of the thread, so a stop never waits out the
  // 1 s / 45 s pacing or a controller reset.
  void WakeForStop() override;
  void WarnNotRunning() override;

 private:
  int CheckHostInfo();
  int PushHostInfo(char* pushed, size_t size);
  int SetupFailed(char* command, char* response);
  // Waits ms, or less when the thread is being stopped.
  void Pause(int ms);

  std::atomic<int> m_bStopping;  // Stop() was called: this thread's failures are not logged
  int m_pollTimeout;
  OSCommonEvent m_wake;
};

// Where the thread gets the library and how it powers the host down; tests
// replace them with fakes, the service keeps the defaults.
struct EventThreadHooks {
  const vidozeInterface* (*getInterface)(uint32_t userSignature);
  int (*shutdownSystem)(void);
  int (*restartSystem)(void);
};
extern EventThreadHooks gEventHooks;

extern const vidozeInterface* pVidoze;
extern char zova_msg[512];
extern char gPrevHostName[512];
extern char gPrevOsName[512];
extern int gPrevOsType;
