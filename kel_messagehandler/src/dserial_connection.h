// The relay's view of the serial link: the virtual interface that the read
// and write threads use, the framing of messages on the line, and the
// "serialemulation" loopback that runs the relay without a controller.
#pragma once

#include <atomic>

#include "os_common_svc.h"

#define SERIAL_STX 0x02
#define SERIAL_ETX 0x03
#define SERIAL_ESC 0x1B

#define SERIAL_EMULATION_NAME "serialemulation"
#define SERIAL_MAX_MESSAGE 16389u  // largest message a client may hand over
#define SERIAL_MAX_FRAME 32780u    // that message with every byte escaped, plus STX and ETX

class DSerialConnection {
 public:
  DSerialConnection();
  virtual ~DSerialConnection();

  virtual int Open(char* deviceName);
  virtual int Close();
  virtual int Reset();
  virtual int Read(char* buffer, unsigned length, int timeout);
  virtual int Write(char* buffer, unsigned length, int timeout);
  virtual int WaitForEndChar(int timeout);
  virtual int WaitForStartChar(int timeout);
  virtual int ReadyToRead(int timeout);
  virtual int ReadByte(char* byte, int timeout);

  int AddFraming(char* source, unsigned sourceLength, char* target, unsigned* targetLength);
  int RemoveFraming(char* buffer, unsigned* length);

 protected:
  char m_szDeviceName[64];
  std::atomic<int> m_bOpen;
  std::atomic<int> m_bDataReady;
  std::atomic<int> m_bEmulate;
  unsigned m_loopbackLength;
  OSCommonCriticalSection m_lock;
};
