// The serial link on a character device: exclusive open without becoming the
// controlling terminal, framed writes, and a frame reader that takes the line
// byte by byte with a time-out on every byte.
#include "serial_driver.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "service_health.h"

// A line in its default cooked mode echoes, translates CR/NL, eats XON/XOFF
// and signal characters and holds input back until a line ends: frames would
// be corrupted and reads would never time out. So the line is made raw 8-bit
// and everything else (speed, stop bits, modem control) is kept as found.
// VMIN 1 / VTIME 0: a read returns as soon as one byte is there; the waiting
// and its time-out are done with poll() before each read, and the descriptor
// stays blocking. A device that is no terminal has no line settings.
static int SetRawLine(int fd) {
  struct termios tio;
  if (tcgetattr(fd, &tio) != 0) return errno == ENOTTY ? 0 : -1;
  tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY |
                   INPCK);
  tio.c_oflag &= ~OPOST;
  tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  tio.c_cflag &= ~(CSIZE | PARENB);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  return tcsetattr(fd, TCSANOW, &tio);
}

// Makes the line ours alone. O_EXCL means nothing for a device, and
// TIOCEXCL keeps out later opens except by root, which the service is; the
// lock keeps out every opener that asks for it, as every instance of the
// service does, under whatever name it opens the device. A device that is no
// terminal has no exclusive mode, only the lock.
static int ClaimLine(int fd) {
  if (OSCommonTryLock(fd) != 0) return -1;
  return ioctl(fd, TIOCEXCL) == 0 || errno == ENOTTY ? 0 : -1;
}

// The exclusive mode outlives the descriptor while the line stays in use
// from its other end (a pseudo-terminal's master): it is given up first.
static void ReleaseLine(int fd) {
  ioctl(fd, TIOCNXCL);
  close(fd);
}

// Milliseconds left of timeout since start; 0 once it has passed.
static int TimeLeft(uint32_t start, int timeout) {
  uint32_t waited = OSCommonGetTickCount() - start;
  return waited >= static_cast<uint32_t>(timeout) ? 0
                                                  : static_cast<int>(static_cast<uint32_t>(timeout) - waited);
}

// Waits are cut in slices of this, so that a cancel is seen promptly.
static const int kWaitSliceMs = 100;

// The bytes a frame reader takes without finding a frame (hunting) or the
// frame's end (collecting) before it gives up: no well-formed frame needs
// more. Text without framing (a boot console on the line) is line noise.
static const unsigned kMaxBytesWithoutFrame = SERIAL_MAX_FRAME;

// A whole frame, its hunt included, gets this many byte time-outs: a card
// that sends a byte now and then never completes one, and must not hold the
// reader for ever. The largest frame at 9600 baud takes about 35 s.
static const int kFrameTimeouts = 6;

DSerialDriver::DSerialDriver()
    : m_fdSerial(-1),
      m_pMessageBuffer(NULL),
      m_wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      m_rxPos(0),
      m_rxLength(0) {
  SetDeviceName(SERIAL_DEFAULT_DEVICE);
}

DSerialDriver::~DSerialDriver() {
  if (m_fdSerial != -1) Close();
  if (m_wakeFd >= 0) close(m_wakeFd);
}

void DSerialDriver::WakeReader() {
  uint64_t one = 1;
  ssize_t n = write(m_wakeFd, &one, sizeof one);
  (void)n;  // a full counter wakes as well
}

int DSerialDriver::WaitForWake(int timeout) {
  struct pollfd pfd = {m_wakeFd, POLLIN, 0};
  if (poll(&pfd, 1, timeout > 0 ? timeout : 0) <= 0) return 0;
  uint64_t count;
  ssize_t n = read(m_wakeFd, &count, sizeof count);
  (void)n;
  return 1;
}

int DSerialDriver::Open(char* deviceName) {
  if (m_fdSerial != -1) {
    TRACE_ERROR(SERIAL_DRIVER, "%s: Failed to open serial device, it is already open!\n",
                "DSerialDriver::Open");
    Close();
    return OSC_FAILED;
  }
  if (deviceName == NULL) {
    TRACE_ERROR(SERIAL_DRIVER, "Invalid devicename specified in open\n");
    return OSC_FAILED;
  }
  SetDeviceName(deviceName);  // Reset reopens under this name
  // O_NOCTTY: never the controlling terminal; see ClaimLine for O_EXCL.
  // O_CLOEXEC: the host power commands run a shell, which has no use for it.
  // O_NONBLOCK: every read and write waits in poll() first, with its
  // time-out; a blocking write to a card that stopped reading would never
  // return.
  int fd = open(deviceName, O_RDWR | O_EXCL | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  int claimed = fd >= 0 && ClaimLine(fd) == 0;
  if (!claimed || SetRawLine(fd) != 0) {
    int err = errno;
    OSCommonKeepError(fd < 0 ? "open" : claimed ? "tcsetattr" : "lock", err, OSC_FAILED);
    // Which device and why: the line an operator reads when the service
    // does not come up.
    TRACE_ERROR(SERIAL_DRIVER, "\nError: Failed to open serial device %s!, errno = %d (%s)\n",
                deviceName, err, strerror(err));
    if (claimed)
      ReleaseLine(fd);
    else if (fd >= 0)
      close(fd);  // another holds the line: its exclusive mode stays
    return OSC_FAILED;
  }
  m_pMessageBuffer = static_cast<char*>(malloc(SERIAL_MAX_FRAME));
  if (m_pMessageBuffer == NULL) {
    TRACE_ERROR(SERIAL_DRIVER, "Failed to allocate memory for local message buffer\n");
    ReleaseLine(fd);
    return OSC_FAILED;
  }
  m_fdSerial = fd;  // published last: an open driver always has its buffer
  return OSC_OK;
}

int DSerialDriver::Close() {
  int fd = m_fdSerial;
  if (fd == -1) return OSC_FAILED;
  m_fdSerial = -1;
  ReleaseLine(fd);
  m_rxPos = m_rxLength = 0;  // what a closed line had pending is gone with it
  free(m_pMessageBuffer);
  m_pMessageBuffer = NULL;
  return OSC_OK;
}

int DSerialDriver::ReadyToRead(int timeout) {
  int fd = m_fdSerial;
  if (fd < 0) {
    // Closed by a reset whose reopen failed: report "no input" after the
    // time-out, as a quiet line does, rather than at once (the read thread
    // would spin on it).
    WaitForWake(timeout);
    return 0;
  }
  if (m_rxPos < m_rxLength) return 1;
  uint32_t start = OSCommonGetTickCount();
  for (;;) {
    int left = timeout > 0 ? TimeLeft(start, timeout) : 0;
    // The wake-up shares the wait, so the read thread may wait for input
    // without a time-out and still stop at once.
    struct pollfd pfd[2] = {{fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    int ready = poll(pfd, 2, left);
    if (ready < 0 && errno == EINTR && left > 0) continue;
    if (ready <= 0) return 0;
    if (pfd[1].revents & POLLIN) {
      WaitForWake(0);
      return 0;
    }
    if ((pfd[0].revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) return 1;
    // A hung-up line polls readable for ever and every read comes back
    // empty at once, so the read thread would spin on it. It reports "no
    // input" once the time-out is over, like a quiet line; the next Write
    // fails and makes the relay reset the link.
    WaitForWake(timeout > 0 ? TimeLeft(start, timeout) : 0);
    return 0;
  }
}

int DSerialDriver::ReadByte(char* byte, int timeout) {
  int fd = m_fdSerial;
  if (fd == -1 || byte == NULL) {
    TRACE_ERROR(SERIAL_DRIVER, "Invalid parameter!\n");
    return 0;
  }
  if (m_rxPos < m_rxLength) {
    *byte = static_cast<char>(m_rxBuffer[m_rxPos++]);
    return 1;
  }
  uint32_t start = OSCommonGetTickCount();
  for (;;) {
    if (WaitsCancelled()) return OSC_TIMEOUT;
    int left = kWaitSliceMs;  // without a time-out: as long as it takes, a slice at a time
    if (timeout > 0) {
      left = TimeLeft(start, timeout);
      if (left == 0) return OSC_TIMEOUT;
      if (left > kWaitSliceMs) left = kWaitSliceMs;
    }
    struct pollfd pfd = {fd, POLLIN, 0};
    int ready = poll(&pfd, 1, left);
    if (ready == 0) continue;
    if (ready < 0 && errno != EINTR) {
      TRACE_ERROR(SERIAL_DRIVER, "Failed read operation!, errno = %d\n", errno);
      return 0;
    }
    if (ready < 0) continue;
    ssize_t got = read(fd, m_rxBuffer, sizeof(m_rxBuffer));
    if (got > 0) {
      // Bytes coming in are progress, also in a frame that takes long.
      HealthBeat(HEALTH_THREAD_READ);
      m_rxLength = static_cast<unsigned>(got);
      m_rxPos = 1;
      *byte = static_cast<char>(m_rxBuffer[0]);
      return 1;
    }
    if (got < 0 && errno != EAGAIN && errno != EINTR) {
      TRACE_ERROR(SERIAL_DRIVER, "Failed read operation!, errno = %d\n", errno);
      return 0;
    }
    // End of input (a hung-up line, or a device that is no terminal):
    // nothing came; try again shortly rather than spin until the time-out.
    if (got == 0) OSCommonSleep(left > 10 ? 10 : left);
  }
}

int DSerialDriver::ReadFrameByte(char* byte, uint32_t start, int timeout) {
  if (timeout <= 0 || timeout > INT_MAX / kFrameTimeouts) return ReadByte(byte, timeout);
  int left = TimeLeft(start, timeout * kFrameTimeouts);
  if (left == 0) return OSC_TIMEOUT;
  return ReadByte(byte, left < timeout ? left : timeout);
}

int DSerialDriver::Read(char* buffer, unsigned length, int timeout) {
  if (buffer == NULL || length == 0 || length > SERIAL_MAX_MESSAGE) return OSC_INVALID;
  DSerialUnframer unframer(buffer, length);
  char c;
  unsigned taken = 0;
  uint32_t start = OSCommonGetTickCount();
  while (!unframer.Started()) {
    if (ReadFrameByte(&c, start, timeout) <= 0 || ++taken > kMaxBytesWithoutFrame) {
      TRACE_ERROR(SERIAL_DRIVER, "%s: Failed to find the start of a frame!\n",
                  "DSerialDriver::Read");
      return 0;
    }
    unframer.Put(static_cast<unsigned char>(c));
  }
  // Each byte gets the whole time-out (within the frame's): it bounds the
  // gap between bytes. A frame cut short (or without an end in sight) comes
  // back without its ETX, and the caller's length and checksum checks
  // reject it.
  taken = 0;
  while (++taken <= kMaxBytesWithoutFrame && ReadFrameByte(&c, start, timeout) > 0) {
    if (unframer.Put(static_cast<unsigned char>(c))) break;
  }
  return static_cast<int>(unframer.Stored());
}

int DSerialDriver::Write(char* buffer, unsigned length, int timeout) {
  OSCommonLock link(m_linkLock);  // see m_linkLock: Reset must not run under us
  int fd = m_fdSerial;
  if (fd == -1 || buffer == NULL || length == 0) {
    TRACE_ERROR(SERIAL_DRIVER, "%s - Invalid parameter!, m_fdSerial = %d\n", "DSerialDriver::Write",
                fd);
    return OSC_INVALID;
  }
  unsigned framedLength = SERIAL_MAX_FRAME;
  int result = AddFraming(buffer, length, m_pMessageBuffer, &framedLength);
  if (result != 0) return result;
  unsigned written = 0;
  uint32_t start = OSCommonGetTickCount();
  while (written < framedLength) {
    ssize_t n = write(fd, m_pMessageBuffer + written, framedLength - written);
    if (n > 0) {
      written += static_cast<unsigned>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // The line takes no more for now (a card that stopped reading):
      // wait for room, but not past the time-out.
      int left = timeout > 0 ? TimeLeft(start, timeout) : kWaitSliceMs;
      if (left == 0 || WaitsCancelled()) return OSC_TIMEOUT;
      struct pollfd pfd = {fd, POLLOUT, 0};
      if (poll(&pfd, 1, left > kWaitSliceMs ? kWaitSliceMs : left) >= 0 || errno == EINTR) continue;
      OSCommonKeepError("poll", errno, OSC_FAILED);
    } else {
      OSCommonKeepError("write", n == 0 ? EIO : errno, OSC_FAILED);
    }
    TRACE_ERROR(SERIAL_DRIVER, "Failed write operation!\n");
    OSCommonTraceLastError(COMP_SERIAL);
    // A frame cut short on the line is lost either way. Reporting the bytes
    // written so far (often 0) would count as sent and the relay would never
    // reset a dead line; a failure makes the write thread ask for a reset.
    return OSC_FAILED;
  }
  return static_cast<int>(written);
}
