// The relay's view of the serial link: the virtual interface that the read
// and write threads use, the framing of messages on the line, and the
// "serialemulation" loopback that runs the relay without a controller.
#pragma once

#include <limits.h>

#include <atomic>

#include "os_common_svc.h"

#define SERIAL_STX 0x02
#define SERIAL_ETX 0x03
#define SERIAL_ESC 0x1B

#define SERIAL_EMULATION_NAME "serialemulation"
#define SERIAL_MAX_MESSAGE 16389u  // largest message a client may hand over
#define SERIAL_MAX_FRAME 32780u    // that message with every byte escaped, plus STX and ETX

// Takes one frame off the line a byte at a time. Hunting: bytes before an
// unescaped STX are skipped (an ESC there escapes the next byte, so an
// escaped STX in line noise does not start a frame). Collecting: an unescaped
// ETX ends the frame, an unescaped ESC is dropped and the byte after it is
// data. Data beyond the caller's length is consumed and dropped, so the next
// frame starts after this one's ETX.
class DSerialUnframer {
 public:
  DSerialUnframer(char* buffer, unsigned length)
      : m_pBuffer(buffer), m_length(length), m_stored(0), m_bStarted(0), m_bEscaped(0) {}

  // Consumes one byte; 1 once it was the frame's ETX.
  int Put(unsigned char c);
  int Started() const { return m_bStarted; }
  unsigned Stored() const { return m_stored; }

 private:
  char* m_pBuffer;
  unsigned m_length;
  unsigned m_stored;
  int m_bStarted;
  int m_bEscaped;
};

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
  // Ends a ReadyToRead under way (or the next one) at once with 0: the read
  // thread waits for input without a time-out and is woken this way to stop.
  virtual void WakeReader();

  int AddFraming(char* source, unsigned sourceLength, char* target, unsigned* targetLength);

  // Asked by the owner that stops the relay: every wait of a Read or Write
  // under way, and of those after it, ends at once (as a time-out), so that
  // the relay threads leave their loops without waiting out the line.
  void CancelWaits() { m_bCancel = 1; }
  int WaitsCancelled() const { return m_bCancel.load(); }
  int RemoveFraming(char* buffer, unsigned* length);

 protected:
  // Copies a device name into m_szDeviceName, cut to fit.
  void SetDeviceName(const char* deviceName);
  int WaitForChar(unsigned char wanted, int timeout);

  // A full path: a long /dev/serial/by-id name must reopen the same device on
  // Reset, never a cut-off one.
  char m_szDeviceName[PATH_MAX];
  std::atomic<int> m_bOpen;
  std::atomic<int> m_bDataReady;
  std::atomic<int> m_bEmulate;
  unsigned m_loopbackLength GUARDED_BY(m_lock);
  OSCommonCriticalSection m_lock;

  // The read thread calls Reset() while the write thread may be inside
  // Write(). Reset closes the device and frees the buffer a Write frames
  // into, so every Write (the emulation's and the driver's) and the
  // Close+Open of Reset hold this lock. The Close and Open that Reset calls
  // do not take it (it is not recursive). Reads need no lock: only the read
  // thread reads, and it is the thread that resets. Lock order: m_linkLock
  // before m_lock.
  OSCommonCriticalSection m_linkLock ACQUIRED_BEFORE(m_lock);
  // Set by the emulation's Write so that ReadyToRead wakes at once.
  OSCommonEvent m_dataReadyEvent;
  std::atomic<int> m_bCancel;
  std::atomic<int> m_bWakeReader;  // set by WakeReader until a ReadyToRead sees it
};
