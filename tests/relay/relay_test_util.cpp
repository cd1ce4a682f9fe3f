/*
 * Provides the two test peers. LocalClient connects to the service's Unix socket, sends requests
 * wrapped by Frame(2, ...) and reads back frames that start with a 12-byte header. PtyCard holds a
 * raw pseudo-terminal master, unframes the STX/ETX/ESC requests the relay writes to the slave, and
 * frames its answers the same way. Response derives a card's reply from the request's header
 * bytes. Every read loop computes one deadline from NowMs and keeps polling until that deadline
 * passes.
 */
#include "relay_test_util.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "proc_util.h"

namespace rt {

Bytes Spcmp(uint8_t typeFlags, uint8_t msgId, const std::string& body) {
  return kt::Spcmp(typeFlags, msgId, Bytes(body.begin(), body.end()));
}

bool ChecksumOk(const Bytes& msg) {
  // The last byte holds the checksum of all bytes before it, and an empty message fails instead of
  // reading back().
  return !msg.empty() && Checksum(msg.data(), msg.size() - 1) == msg.back();
}

using kt::GetU32;

Bytes Response(const Bytes& request, const std::string& data) {
  std::string body(4, '\0');  // status 0 and three bytes the host ignores
  body += data;
  // The reply type is the request's high nibble plus 0x10 with the low nibble dropped, so 0x5A
  // gives 0x60. Byte 3, the msgID, is copied unchanged.
  return Spcmp(static_cast<uint8_t>((request[0] & 0xF0) + 0x10), request[3], body);
}

LocalClient::~LocalClient() { Close(); }

bool LocalClient::Connect() {
  // Closing first keeps a reconnect from leaking the previous descriptor.
  Close();
  m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy stops one byte short and addr was zeroed, so the path always stays terminated.
  std::strncpy(addr.sun_path, kSocketPath, sizeof addr.sun_path - 1);
  if (m_fd < 0 || connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Close();
    return false;
  }
  return true;
}

void LocalClient::Close() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

bool LocalClient::SendRaw(const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE in the test
    // process.
    ssize_t w = send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

bool LocalClient::ReadExact(uint8_t* p, size_t n, long long deadline) {
  size_t got = 0;
  while (got < n) {
    long long left = deadline - kt::NowMs();
    if (left <= 0) return false;
    pollfd pfd{m_fd, POLLIN, 0};
    // A poll time-out or interruption loops back, and the remaining time is recomputed from the
    // deadline.
    if (poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t r = recv(m_fd, p + got, n - got, 0);
    // A return of zero means the peer closed the stream.
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool LocalClient::ReadFrame(LocalFrame* frame, int timeoutMs) {
  // The header and the payload share one deadline, so the whole frame must arrive within
  // timeoutMs.
  long long deadline = kt::NowMs() + timeoutMs;
  uint8_t h[12];
  if (m_fd < 0 || !ReadExact(h, sizeof h, deadline)) return false;
  frame->signature = GetU32(h);
  frame->kind = GetU32(h + 4);
  // The header holds three 32-bit fields: signature, kind and payload length. The payload is sized
  // from the length field.
  frame->payload.assign(GetU32(h + 8), 0);
  return frame->payload.empty() || ReadExact(frame->payload.data(), frame->payload.size(), deadline);
}

Bytes LocalClient::RoundTrip(const Bytes& msg, int timeoutMs) {
  LocalFrame f;
  // Only a kind-2 frame counts as an answer. Any other kind, a send failure or a time-out yields
  // empty.
  if (!SendRequest(msg) || !ReadFrame(&f, timeoutMs) || f.kind != 2) return {};
  return f.payload;
}

bool LocalClient::WaitClosed(int timeoutMs) {
  long long deadline = kt::NowMs() + timeoutMs;
  for (;;) {
    long long left = deadline - kt::NowMs();
    if (left <= 0) return false;
    pollfd pfd{m_fd, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
    uint8_t b[256];
    ssize_t r = recv(m_fd, b, sizeof b, 0);
    // Data that does arrive is discarded, and the wait goes on.
    if (r <= 0) return true;  // end of stream or reset: the service let go
  }
}

bool LocalClient::Silent(int ms) {
  pollfd pfd{m_fd, POLLIN, 0};
  // poll also reports a hang-up as ready, so a closed link does not count as silent.
  return poll(&pfd, 1, ms) == 0;
}

PtyCard::PtyCard() {
  m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // On failure m_master stays -1, so ok() is false and SlavePath() is empty.
  if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
    CloseMaster();
    return;
  }
  m_slave = ptsname(m_master);
  termios t;
  tcgetattr(m_master, &t);
  cfmakeraw(&t);
  tcsetattr(m_master, TCSANOW, &t);
}

PtyCard::~PtyCard() { CloseMaster(); }

void PtyCard::CloseMaster() {
  if (m_master >= 0) close(m_master);
  m_master = -1;
}

// Unframes at the card's side: hunt for an unescaped STX, collect to the
// unescaped ETX, an ESC making the next byte data.
bool PtyCard::ReadRequest(Bytes* msg, int timeoutMs) {
  long long deadline = kt::NowMs() + timeoutMs;
  for (;;) {
    size_t i = 0;
    bool esc = false, inFrame = false;
    Bytes out;
    // Each pass rescans m_pending from its start, and bytes stay buffered until a whole frame is
    // found.
    for (; i < m_pending.size(); ++i) {
      uint8_t c = m_pending[i];
      if (esc) {
        esc = false;
        if (inFrame) out.push_back(c);
        continue;
      }
      if (c == 0x1B) {
        esc = true;
      } else if (!inFrame) {
        if (c == 0x02) inFrame = true;
      } else if (c == 0x03) {
        // The erase runs through the ETX only, so bytes after it wait for the next call. Noise
        // before the STX is dropped with the frame.
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(i) + 1);
        *msg = out;
        return true;
      } else {
        out.push_back(c);
      }
    }
    long long left = deadline - kt::NowMs();
    if (left <= 0 || m_master < 0) return false;
    pollfd pfd{m_master, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
    uint8_t buf[4096];
    ssize_t r = read(m_master, buf, sizeof buf);
    if (r > 0) {
      m_pending.insert(m_pending.end(), buf, buf + r);
    } else {
      usleep(5000);  // EIO while the relay has the slave closed
    }
  }
}

bool PtyCard::Send(const Bytes& msg) {
  Bytes f{0x02};
  for (uint8_t c : msg) {
    // Each STX, ETX or ESC gets an ESC first, so the message {0x41, 0x03} goes out as 02 41 1B 03
    // 03.
    if (c == 0x02 || c == 0x03 || c == 0x1B) f.push_back(0x1B);
    f.push_back(c);
  }
  f.push_back(0x03);
  // A single write is made, and a short write counts as failure.
  return write(m_master, f.data(), f.size()) == static_cast<ssize_t>(f.size());
}

bool PtyCard::Answer(const Bytes& request, const std::string& data) {
  return Send(Response(request, data));
}

}  // namespace rt
