// Framing of messages on the serial line, and the "serialemulation" loopback:
// every message written comes back as the next message read.
#include "dserial_connection.h"

#include <stdint.h>
#include <string.h>

// The loopback buffer. Only one emulated connection exists at a time; each
// connection's m_lock guards it while that connection reads or writes it.
static char szMessage[SERIAL_MAX_FRAME];

static int NeedsEscape(unsigned char c) {
  return c == SERIAL_STX || c == SERIAL_ETX || c == SERIAL_ESC;
}

#define LOG_NOT_EMULATING()      \
  TRACE_ERROR(SERIAL_CONNECTION, \
              "This function should NOT be called if not in SERIAL EMULATE mode!\n")

// ---------------------------------------------------------------------------
// DSerialUnframer

int DSerialUnframer::Put(unsigned char c) {
  if (m_bEscaped) {
    m_bEscaped = 0;
    if (m_bStarted && m_stored < m_length) m_pBuffer[m_stored++] = static_cast<char>(c);
    return 0;
  }
  if (c == SERIAL_ESC) {
    m_bEscaped = 1;
    return 0;
  }
  if (!m_bStarted) {
    if (c == SERIAL_STX) m_bStarted = 1;
    return 0;
  }
  if (c == SERIAL_ETX) return 1;
  if (m_stored < m_length) m_pBuffer[m_stored++] = static_cast<char>(c);
  return 0;
}

// ---------------------------------------------------------------------------
// DSerialConnection

DSerialConnection::DSerialConnection()
    : m_bOpen(0), m_bDataReady(0), m_bEmulate(0), m_loopbackLength(0), m_bCancel(0), m_bWakeReader(0) {
  memset(m_szDeviceName, 0, sizeof m_szDeviceName);
  memset(szMessage, 0, sizeof szMessage);
}

DSerialConnection::~DSerialConnection() {
  // A driver closes its own device in its destructor; only the emulation is
  // closed here.
  if (m_bEmulate && m_bOpen) DSerialConnection::Close();
}

void DSerialConnection::SetDeviceName(const char* deviceName) {
  size_t length = strnlen(deviceName, sizeof m_szDeviceName - 1);
  memmove(m_szDeviceName, deviceName, length);  // may be our own name (Reset)
  m_szDeviceName[length] = '\0';
}

int DSerialConnection::Open(char* deviceName) {
  if (deviceName != NULL && strcmp(deviceName, SERIAL_EMULATION_NAME) == 0) m_bEmulate = 1;
  if (!m_bEmulate) {
    LOG_NOT_EMULATING();
    return OSC_FAILED;
  }
  // Once emulating, any name opens the loopback; a missing one keeps the last.
  if (deviceName != NULL) SetDeviceName(deviceName);
  m_bOpen = 1;
  return OSC_OK;
}

int DSerialConnection::Close() {
  if (!m_bEmulate) {
    LOG_NOT_EMULATING();
    return OSC_FAILED;
  }
  if (!m_bOpen) return OSC_FAILED;
  m_bOpen = 0;
  m_bDataReady = 0;  // the loopback contents stay
  return OSC_OK;
}

int DSerialConnection::Reset() {
  // Held across Close and Open so that no Write runs on a half-reset link.
  OSCommonLock link(m_linkLock);
  int result = Close();
  if (result != 0) return result;
  char name[sizeof m_szDeviceName];
  memcpy(name, m_szDeviceName, sizeof name);
  return Open(name);
}

int DSerialConnection::Read(char* buffer, unsigned length, int /*timeout*/) {
  if (!m_bEmulate) {
    LOG_NOT_EMULATING();
    return OSC_FAILED;
  }
  if (!m_bOpen || buffer == NULL || length == 0 || length > SERIAL_MAX_MESSAGE) {
    TRACE_ERROR(SERIAL_CONNECTION, "Invalid parameter passed into read!\n");
    return OSC_INVALID;
  }
  OSCommonLock lock(m_lock);
  if (m_loopbackLength == 0) return 0;
  DSerialUnframer unframer(buffer, length);
  unsigned used = 0;
  int ended = 0;
  while (used < m_loopbackLength && !ended)
    ended = unframer.Put(static_cast<unsigned char>(szMessage[used++]));
  memmove(szMessage, szMessage + used, m_loopbackLength - used);
  m_loopbackLength -= used;
  if (m_loopbackLength == 0) m_bDataReady = 0;
  return unframer.Started() ? static_cast<int>(unframer.Stored()) : 0;
}

int DSerialConnection::Write(char* buffer, unsigned length, int /*timeout*/) {
  if (!m_bEmulate) {
    LOG_NOT_EMULATING();
    return OSC_FAILED;
  }
  OSCommonLock link(m_linkLock);
  if (!m_bOpen || buffer == NULL || length == 0 || length > SERIAL_MAX_MESSAGE) {
    TRACE_ERROR(SERIAL_CONNECTION, "Invalid parameter passed into write!\n");
    return OSC_INVALID;
  }
  OSCommonLock lock(m_lock);
  // A message written before the previous one was read replaces it.
  unsigned framedLength = SERIAL_MAX_FRAME;
  if (AddFraming(buffer, length, szMessage, &framedLength) != 0) return OSC_NO_FIT;
  m_loopbackLength = framedLength;
  m_bDataReady = 1;
  m_dataReadyEvent.Set();
  return static_cast<int>(length);
}

// Reads single bytes until `wanted`: 0 then, else the first result other than 1.
int DSerialConnection::WaitForChar(unsigned char wanted, int timeout) {
  for (;;) {
    char c = 0;
    int result = Read(&c, 1, timeout);
    if (result != 1) return result;
    if (static_cast<unsigned char>(c) == wanted) return 0;
  }
}

int DSerialConnection::WaitForEndChar(int timeout) { return WaitForChar(SERIAL_ETX, timeout); }

int DSerialConnection::WaitForStartChar(int timeout) { return WaitForChar(SERIAL_STX, timeout); }

int DSerialConnection::ReadyToRead(int timeout) {
  if (!m_bEmulate) {
    LOG_NOT_EMULATING();
    return OSC_FAILED;
  }
  // Waits on Write's wake-up instead of polling the flag in 1-ms sleeps.
  uint32_t start = OSCommonGetTickCount();
  while (!m_bDataReady && timeout > 0) {
    uint32_t waited = OSCommonGetTickCount() - start;
    if (waited >= static_cast<uint32_t>(timeout)) break;
    m_dataReadyEvent.Wait(static_cast<int>(static_cast<uint32_t>(timeout) - waited));
    if (m_bWakeReader.exchange(0)) break;
  }
  return m_bDataReady ? 1 : 0;
}

void DSerialConnection::WakeReader() {
  m_bWakeReader = 1;
  m_dataReadyEvent.Set();
}

int DSerialConnection::ReadByte(char* /*byte*/, int /*timeout*/) {
  if (!m_bEmulate) {
    LOG_NOT_EMULATING();
    return OSC_FAILED;
  }
  return 0;  // the loopback holds whole frames, not a byte stream
}

int DSerialConnection::AddFraming(char* source, unsigned sourceLength, char* target,
                                  unsigned* targetLength) {
  if (target == NULL || targetLength == NULL || (source == NULL && sourceLength != 0))
    return OSC_INVALID;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(source);
  // Measure first, so a frame that does not fit leaves the target untouched.
  uint64_t framedLength = 2;
  for (unsigned i = 0; i < sourceLength; ++i) framedLength += NeedsEscape(in[i]) ? 2 : 1;
  if (framedLength > *targetLength) return OSC_NO_FIT;

  unsigned char* out = reinterpret_cast<unsigned char*>(target);
  unsigned position = 0;
  out[position++] = SERIAL_STX;
  for (unsigned i = 0; i < sourceLength; ++i) {
    if (NeedsEscape(in[i])) out[position++] = SERIAL_ESC;
    out[position++] = in[i];
  }
  out[position++] = SERIAL_ETX;
  *targetLength = position;
  return OSC_OK;
}

int DSerialConnection::RemoveFraming(char* buffer, unsigned* length) {
  // An ESC at the end of one call makes the first byte of the next call
  // literal. thread_local rather than one process-wide flag: a stream is
  // unframed by one thread, and two threads' streams must not pass an
  // escape to each other (nor race on the flag).
  static thread_local int bLastEsc = 0;
  if (length == NULL || (buffer == NULL && *length != 0)) return OSC_INVALID;
  unsigned char* bytes = reinterpret_cast<unsigned char*>(buffer);
  unsigned lengthOnEntry = *length;
  unsigned kept = 0;
  for (unsigned i = 0; i < lengthOnEntry; ++i) {
    if (bytes[i] == SERIAL_ESC && !bLastEsc) {
      bLastEsc = 1;
      continue;
    }
    bLastEsc = 0;
    bytes[kept++] = bytes[i];
  }
  *length = kept;
  return static_cast<int>(lengthOnEntry);
}
