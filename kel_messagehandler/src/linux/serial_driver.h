// The serial link to the controller on a real character device (default
// "/dev/ttyS2"): the device operations of DSerialConnection, with its framing.
#pragma once

#include <atomic>

#include "dserial_connection.h"

#define SERIAL_DEFAULT_DEVICE "/dev/ttyS2"

class DSerialDriver : public DSerialConnection {
 public:
  DSerialDriver();
  ~DSerialDriver() override;

  int Open(char* deviceName) override;
  int Close() override;
  int Read(char* buffer, unsigned length, int timeout) override;
  int Write(char* buffer, unsigned length, int timeout) override;
  int ReadyToRead(int timeout) override;
  int ReadByte(char* byte, int timeout) override;
  void WakeReader() override;

 protected:
  std::atomic<int> m_fdSerial;  // -1 while closed; read by both relay threads
  char* m_pMessageBuffer PT_GUARDED_BY(m_linkLock);  // one framed message on its way out; Write's only
  int m_wakeFd;                 // readable after WakeReader; outlives Close and Open

 private:
  // Waits up to timeout ms for WakeReader; 1 when woken (and the wake-up taken).
  int WaitForWake(int timeout);
  // ReadByte within the time-out and what is left of the frame's, which
  // began at tick start.
  int ReadFrameByte(char* byte, uint32_t start, int timeout);

 protected:

  // Bytes already taken off the line and not yet handed out by ReadByte.
  // A frame is taken byte by byte, but a read(2) per byte made large frames
  // crawl; only the reading thread (and Close) touches these.
  unsigned char m_rxBuffer[4096];
  unsigned m_rxPos;
  unsigned m_rxLength;
};
