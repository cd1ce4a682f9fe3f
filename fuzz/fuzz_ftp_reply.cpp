// The FTP client's reading of the file server's replies (sockGetReply over
// sockReadln): single and multi-line replies, lines longer than the room,
// lines without CRLF, a connection that ends mid-reply. The input after the
// first byte is the control connection's stream, queued whole on one end of
// a socket pair whose other end is then shut (no writer thread: starting
// one per run would cost more than the run); replies are read until it
// ends. The
// first byte picks the room given to the reader (0: the default), so short
// inputs reach the too-long-line paths as well.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "zova_os_ftp.h"

namespace {

// Well inside a socket pair's default buffer, so the queueing never blocks.
const size_t kLargestStream = 65536;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size - 1 > kLargestStream) return 0;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  if (size > 1 && send(pair[1], data + 1, size - 1, MSG_DONTWAIT) != static_cast<ssize_t>(size - 1)) {
    abort();  // the stream would be cut, and then not what the input says
  }
  shutdown(pair[1], SHUT_WR);
  int room = data[0] % 128;
  // The reply's last line lands in an area exactly as large as promised, so
  // a write past it is caught.
  char* lastLine = static_cast<char*>(malloc(room == 0 ? FTP_LINE_SIZE : room));
  for (int i = 0; i < 64; ++i) {
    int reply = sockGetReply(pair[0], (i & 1) ? lastLine : nullptr, room);
    if (reply == 421 || reply < 0) break;
  }
  free(lastLine);
  close(pair[0]);
  close(pair[1]);
  return 0;
}
