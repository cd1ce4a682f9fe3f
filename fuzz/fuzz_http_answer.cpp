// The XML transport's reading of the card's HTTP answers: the head (status
// line, headers, Content-Length), the body, and what the requests then take
// out of the body (RC, SID, STATE, CMDOUTPUT and the getoid value).
//
// The TLS library is the library's own seam for it (the run-time bound
// pSSL and pSSLVerify tables): here a stand-in whose reads hand out the
// input after the first byte as the decrypted stream, and whose writes take
// everything. The connection under it is real TCP to a listener in the
// target's own network namespace, so the library's connects and reconnects
// work as they do against a card. The first byte picks the request: a bare
// exchange, a login, a getoid command, a logout, or a file sent or fetched
// as TFTP packets in the bodies (the local files in a scratch directory).
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fuzz_loopback.h"
#include "sslsocket.h"
#include "vidoze_transport.h"
#include "xmlTcp.h"

namespace {

const uint8_t* stream = nullptr;  // what the card has still to say
size_t streamLeft = 0;

char dummy[16];  // the stand-in's SSL, context and BIO objects
const int kSslErrorNone = 0;
const int kSslErrorZeroReturn = 6;

void* NewObject() { return dummy; }
int One() { return 1; }

int Read(void*, void* buffer, int length) {
  size_t n = streamLeft < static_cast<size_t>(length) ? streamLeft : static_cast<size_t>(length);
  memcpy(buffer, stream, n);
  stream += n;
  streamLeft -= n;
  return static_cast<int>(n);
}

int Write(void*, const void*, int length) { return length; }

// Nothing read means the card closed the session cleanly.
int GetError(const void*, int result) { return result > 0 ? kSslErrorNone : kSslErrorZeroReturn; }

SSL_INTERFACE StandInTls() {
  SSL_INTERFACE s;
  memset(&s, 0, sizeof s);
  s.SSL_library_init = One;
  s.SSL_CTX_new = [](const void*) { return NewObject(); };
  s.SSL_CTX_free = [](void*) {};
  s.SSL_new = [](void*) { return NewObject(); };
  s.SSL_free = [](void*) {};
  s.SSL_set_bio = [](void*, void*, void*) {};
  s.SSL_connect = [](void*) { return 1; };
  s.SSL_read = Read;
  s.SSL_write = Write;
  s.SSL_shutdown = [](void*) { return 1; };
  s.SSL_get_error = GetError;
  s.ERR_get_error = []() { return 0ul; };
  s.SSLv23_method = []() -> const void* { return dummy; };
  s.BIO_new_socket = [](int, int) { return NewObject(); };
  return s;
}

SSL_VERIFY_INTERFACE StandInVerify() {
  SSL_VERIFY_INTERFACE v;
  memset(&v, 0, sizeof v);
  v.SSL_CTX_set_default_verify_paths = [](void*) { return 1; };
  v.SSL_get_peer_certificate = [](const void*) -> void* { return nullptr; };
  return v;
}

SSL_INTERFACE tls = StandInTls();
SSL_VERIFY_INTERFACE verify = StandInVerify();
unsigned port = 0;
char host[] = "127.0.0.1";
char scratch[] = "/tmp/fuzz_http_answer.XXXXXX";
char upload[64];    // a file of three full blocks and a bit
char download[64];  // where fetched files go

void RemoveScratch() {
  unlink(upload);
  unlink(download);
  rmdir(scratch);
}

// Every connection the library makes is taken and let go at once.
void AcceptForever(int listener) {
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) close(fd);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz::OwnLoopback();
  int listener = fz::Listen(0, &port);
  std::thread(AcceptForever, listener).detach();
  pSSL = &tls;
  pSSLVerify = &verify;
  // Always something buffered: the library then never waits on the
  // socket, whose peer sends nothing.
  pSSLPending = [](const void*) { return 1; };
  sslSocket.SetInspectOnly(true);  // the stand-in has no certificate to check
  if (mkdtemp(scratch) == nullptr) abort();
  atexit(RemoveScratch);
  snprintf(upload, sizeof upload, "%s/up", scratch);
  snprintf(download, sizeof download, "%s/down", scratch);
  FILE* file = fopen(upload, "wb");
  if (file == nullptr) abort();
  for (int i = 0; i < 3 * 2048 + 100; ++i) fputc(i & 0xFF, file);
  fclose(file);
  // No sleeping, yet a limit above what is waited: the post-login wait goes
  // on as long as the answers say "not yet valid" (each takes input, so it ends).
  static const XmlLoginPacing kNoWait = {0, 0, 1};
  xmlTcpSetLoginPacing(&kNoWait);
  vidozeSetOutputEnable(0);  // no progress dots and line erasing on every login
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (!sslSocket.IsConnected() && sslSocket.Connect(host, port, 1000) != 0) abort();
  stream = data + 1;
  streamLeft = size - 1;
  char remote[] = "fuzz.bin";
  switch (data[0] % 6) {
    case 0: {
      char* response = static_cast<char*>(malloc(XML_RESPONSE_AREA));
      int responseSize = XML_RESPONSE_AREA;
      char body[] = "<?xml version='1.0'?>";
      xmlTcpSendMessage(0, "POST", "/cgi/bin", "abc", body, sizeof body, response, &responseSize);
      free(response);
      break;
    }
    case 1: {
      char sid[XML_SID_SIZE];
      xmlTcpLogin(0, "admin", "secret", sid, sizeof sid);
      break;
    }
    case 2: {
      char value[64];
      int status = 0;
      xmlTcpObjectIdGet(0, 16, 2, 0, value, sizeof value, &status);
      break;
    }
    case 3:
      xmlTcpLogout(0, "abc");
      break;
    case 4:
      xmlTcpPutFile(0, upload, remote);
      break;
    default:
      xmlTcpGetFile(0, download, remote);
      break;
  }
  return 0;
}
