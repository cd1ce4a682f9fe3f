// Carries local clients' requests to the serial link: one ordinary request at
// the controller at a time, each tagged with its client's connection index.
#pragma once

#include <atomic>

#include "os_common_svc.h"

class CConnectionThread;
class DSerialConnection;
class DMessageServer;

class CWriteThread : public OSCommonThread {
 public:
  CWriteThread(CConnectionThread* pConnection, DSerialConnection* pSerialInterface,
               void* pMessageServer);
  ~CWriteThread() override;

  int run() override;
  int Start() override;
  void stop(int wait);
  // Blocks until run() has left its loop (or never began).
  void WaitStopped();
  int IsStopped() const { return m_bStopped.load(); }

 private:
  enum PassResult { kIdle, kSent, kLeave };
  PassResult Pass();
  PassResult Relay(OSCommonPipe* pClient, int n);
  unsigned WaitForIndex(OSCommonPipe* pClient);
  void WaitForController();

  DSerialConnection* m_pSerialInterface;
  CConnectionThread* m_pConnection;
  DMessageServer* m_pMessageServer;
  std::atomic<int> m_bStopped;
  char* m_pBuffer;
  int m_writeTimeout;
};
