// Carries local clients' requests to the serial link: one ordinary request at
// the controller at a time, each tagged with its client's connection index.
#pragma once

#include <atomic>

#include "os_common_svc.h"

class CConnectionThread;
class DSerialConnection;
class RelayControl;

class CWriteThread : public OSCommonThread {
 public:
  CWriteThread(CConnectionThread* pConnection, DSerialConnection* pSerialInterface,
               RelayControl* pMessageServer);
  ~CWriteThread() override;

  int run() override;
  int Start() override;

 protected:
  void WakeForStop() override;
  void WarnNotRunning() override;

 private:
  enum PassResult { kIdle, kSent, kLeave };
  PassResult Pass();
  PassResult Relay(OSCommonPipe* pClient, int n);
  unsigned WaitForIndex(OSCommonPipe* pClient);
  void WaitForController();

  DSerialConnection* m_pSerialInterface;
  CConnectionThread* m_pConnection;
  RelayControl* m_pMessageServer;
  char* m_pBuffer;
  int m_writeTimeout;
};
