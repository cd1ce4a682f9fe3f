// The message relay: serial link, local server socket and the three relay
// threads, built by StartServer, torn down by StopServer, and rebuilt by a
// short-lived reset thread after the serial link failed.
#pragma once

#include <atomic>

#include "os_common_svc.h"

class DSerialConnection;
class CConnectionThread;
class CReadThread;
class CWriteThread;

// 1 while a controller reset announced by the controller is waited out;
// written by the event thread, read by the write thread.
extern std::atomic<int> bKelResetInProgress;

class DMessageServer {
 public:
  DMessageServer();
  ~DMessageServer();

  int StartServer(char* deviceName);
  int StopServer(int wait);
  int ResetServer();
  int RequestReset();
  int IsRunning() const { return m_bRunning.load(); }
  int ResetInProgress() const;
  int HardwareExists() const { return m_bHardwareExists.load(); }
  int SetHardwareExists(int exists);
  int SetResetInProgress(int inProgress);

 private:
  DSerialConnection* m_pSerialInterface;
  CConnectionThread* m_pConnectionThread;
  CReadThread* m_pReadThread;
  CWriteThread* m_pWriteThread;
  OSCommonServerPipe* m_pServerPipe;
  char m_szDeviceName[64];
  std::atomic<int> m_bRunning;
  std::atomic<int> m_bResetInProgress;
  std::atomic<int> m_bHardwareExists;
};

class CMessageServerResetThread : public OSCommonThread {
 public:
  explicit CMessageServerResetThread(DMessageServer* pMessageServer);
  int run() override;

 private:
  DMessageServer* m_pMessageServer;
};
