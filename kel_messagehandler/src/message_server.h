// The message relay: serial link, local server socket and the three relay
// threads, built by StartServer, torn down by StopServer, and rebuilt by a
// short-lived reset thread after the serial link failed.
#pragma once

#include <limits.h>

#include <atomic>

#include "os_common_svc.h"
#include "relay_control.h"
#include "reset_hold.h"

class DSerialConnection;
class CConnectionThread;
class CReadThread;
class CWriteThread;

// StartServer, StopServer and ResetServer are serialised by one lock, so a
// relay reset and the final shutdown never run at once. StopServer waits for
// every reset thread to be done with this object before it returns, and a
// reset that comes after StopServer began does nothing.
class DMessageServer : public RelayControl {
 public:
  DMessageServer();
  ~DMessageServer();

  int StartServer(char* deviceName);
  int StopServer(int wait);
  int ResetServer();
  int RequestReset() override;
  int IsRunning() const { return m_bRunning.load(); }
  // The controller's hold (bKelResetInProgress), not a relay rebuild.
  int ResetInProgress() const override;

 private:
  friend class CMessageServerResetThread;

  int StartServerLocked(char* deviceName) REQUIRES(m_serverLock);
  int StopServerLocked(int wait) REQUIRES(m_serverLock);
  int StopThreads(int wait) REQUIRES(m_serverLock);
  int RestartUntilBack() REQUIRES(m_serverLock);
  void DestroyRelay() REQUIRES(m_serverLock);
  void DiscardPartialRelay() REQUIRES(m_serverLock);
  int CreateThreads() REQUIRES(m_serverLock);
  void ResetPause(uint32_t ms);
  void WaitForResetThreads();

  DSerialConnection* m_pSerialInterface GUARDED_BY(m_serverLock);
  CConnectionThread* m_pConnectionThread GUARDED_BY(m_serverLock);
  CReadThread* m_pReadThread GUARDED_BY(m_serverLock);
  CWriteThread* m_pWriteThread GUARDED_BY(m_serverLock);
  OSCommonServerPipe* m_pServerPipe GUARDED_BY(m_serverLock);
  char m_szDeviceName[PATH_MAX] GUARDED_BY(m_serverLock);  // any path the system can open
  std::atomic<int> m_bRunning;
  std::atomic<int> m_bResetInProgress;

  OSCommonCriticalSection m_serverLock;  // StartServer / StopServer / ResetServer
  std::atomic<int> m_bStopRequested;     // StopServer began; later resets do nothing
  std::atomic<int> m_resetThreads;       // reset threads that may still use this object
  OSCommonEvent m_stopEvent;             // cuts a reset's pause short for StopServer
};

// Runs one relay reset and deletes itself.
class CMessageServerResetThread : public OSCommonThread {
 public:
  explicit CMessageServerResetThread(DMessageServer* pMessageServer);
  int run() override;

 private:
  DMessageServer* m_pMessageServer;
};
