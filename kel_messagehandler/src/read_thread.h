// Carries the controller's responses from the serial link back to the local
// client whose connection index each one names.
#pragma once

#include <atomic>

#include "os_common_svc.h"

class CConnectionThread;
class DSerialConnection;

class CReadThread : public OSCommonThread {
 public:
  CReadThread(CConnectionThread* pConnection, DSerialConnection* pSerialInterface);
  ~CReadThread() override;

  int run() override;
  // Handles one message as if it had just been read off the line (the
  // frame reader's output): n bytes at data. For driving the handling
  // without a line; the thread must not be running.
  void HandleReceived(const char* data, int n);

 protected:
  void WakeForStop() override;
  void WarnNotRunning() override;

 private:
  void HandleMessage(int n);

  DSerialConnection* m_pSerialInterface;
  CConnectionThread* m_pConnection;
  char* m_pBuffer;
  int m_readTimeout;
  unsigned m_badIdCount;
};
