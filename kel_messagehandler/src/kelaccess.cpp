// Client side of the local frame protocol: connect to the service's socket,
// send one SPCMP request, read back the response or a status reply, and say
// goodbye with a close notice.
#include "kel_client_connection.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "os_common_svc.h"
#include "pipe_message.h"

namespace {

// Connect counts elapsed time in these steps, not by clock: with a timeout of 2500 it tries at 0,
// 1000, 2000 and 3000 ms of sleep, then returns -2 after the fourth failure.
const int kRetryStepMs = 1000;

// Writes a whole frame header for the given kind and body length into out, which must hold
// PIPE_MSG_HEADER_SIZE bytes.
void EncodeHeader(unsigned char* out, uint32_t kind, uint32_t length) {
  PipeMessageHeader h;
  h.signature = PIPE_MSG_SIGNATURE;
  h.kind = kind;
  h.length = length;
  PipeEncodeHeader(out, h);
}

}  // namespace

KelClientConnection::KelClientConnection() : m_pPipe(nullptr) {}

KelClientConnection::~KelClientConnection() { Close(); }

int KelClientConnection::Connect(int timeout) {
  if (m_pPipe != nullptr) {
    Close();  // a second Connect starts a fresh connection instead of leaking the first
  }
  // The endpoint starts with no descriptor; Create makes and connects the socket.
  OSCommonPipe* pipe = new (std::nothrow) OSCommonPipe(-1);
  if (pipe == nullptr) {
    TRACE_ERROR(KELACCESS, "Failed to allocate memory for client pipe instance!\n");
    return -1;
  }
  char name[] = KEL_PIPE_NAME;
  int elapsed = 0;
  for (;;) {
    int r = pipe->Create(name);
    if (r == 0) {
      m_pPipe = pipe;
      return 0;
    }
    // Set on every failed try, so after Connect returns it describes the last attempt only.
    m_serverAbsent = pipe->ServerAbsent();
    if (timeout == 0) {
      delete pipe;
      return r;
    }
    if (timeout > 0 && elapsed >= timeout) {
      delete pipe;
      return -2;
    }
    elapsed += kRetryStepMs;
    OSCommonSleep(kRetryStepMs);
  }
}

int KelClientConnection::Read(char* buffer, unsigned length, int timeout) {
  if (m_pPipe == nullptr || buffer == nullptr || length == 0) {
    return 0;
  }
  unsigned char raw[PIPE_MSG_HEADER_SIZE];
  // A peer that closed before sending anything yields 0 here, which the check below reports as a
  // protocol error.
  int r = m_pPipe->Read((char*)raw, sizeof(raw), (unsigned)timeout);
  if (r < 0) {
    return r;
  }
  if (r < (int)PIPE_MSG_HEADER_SIZE) {
    TRACE_ERROR(KELACCESS, "Invalid kelaccess message from server!, numBytes = %d\n", r);
    return 0;
  }
  PipeMessageHeader h = PipeDecodeHeader(raw);
  if (h.signature != PIPE_MSG_SIGNATURE) {
    TRACE_ERROR(KELACCESS, "Invalid kelacess message signature from server!\n");
    return 0;
  }
  if (h.kind == PIPE_MSG_STATUS) {
    return ReadStatus(timeout);
  }
  // A frame of any other kind is answered with the header's size; nothing after the header is
  // read.
  if (h.kind != PIPE_MSG_SPCMP) {
    return (int)PIPE_MSG_HEADER_SIZE;
  }
  // Checked before the length sanity test, so an oversized reply is refused without reading its
  // body.
  if (length < h.length) {
    TRACE_ERROR(KELACCESS,
                "kelacess user buffer not large enough to hold message from server!\n");
    return 0;
  }
  // An empty or impossibly long message is a protocol error, not a read
  // with invalid arguments.
  if (h.length == 0 || h.length > (uint32_t)INT_MAX) {
    return 0;
  }
  // The body gets a fresh timeout of its own, so a full read may take up to twice the given time.
  return m_pPipe->Read(buffer, h.length, (unsigned)timeout);
}

int KelClientConnection::ReadStatus(int timeout) {
  unsigned char raw[4];
  // A status reply's body is one 4-byte value read as signed, which gives negative statuses such
  // as -10.
  int r = m_pPipe->Read((char*)raw, sizeof(raw), (unsigned)timeout);
  if (r != (int)sizeof(raw)) {
    TRACE_ERROR(KELACCESS, "Failed to read status from server!!\n");
    return 0;
  }
  return (int32_t)PipeGetU32(raw);
}

int KelClientConnection::Write(char* buffer, unsigned length) {
  if (m_pPipe == nullptr || buffer == nullptr || length == 0 ||
      length > (unsigned)INT_MAX - PIPE_MSG_HEADER_SIZE) {
    return 0;
  }
  unsigned total = length + PIPE_MSG_HEADER_SIZE;
  unsigned char* frame = (unsigned char*)malloc(total);
  if (frame == nullptr) {
    return 0;
  }
  EncodeHeader(frame, PIPE_MSG_SPCMP, length);
  memcpy(frame + PIPE_MSG_HEADER_SIZE, buffer, length);
  int r = m_pPipe->Write((char*)frame, total);
  free(frame);
  // The endpoint's Write either sends everything or fails, so r is total or an error code.
  return r == (int)total ? (int)length : r;
}

int KelClientConnection::Close() {
  if (m_pPipe == nullptr) {
    return -1;
  }
  unsigned char notice[PIPE_MSG_HEADER_SIZE];
  EncodeHeader(notice, PIPE_MSG_CLOSE, 0);
  // The notice's result is ignored: the connection is closed and freed either way.
  m_pPipe->Write((char*)notice, sizeof(notice));  // the service drops us either way
  m_pPipe->Close();
  delete m_pPipe;
  m_pPipe = nullptr;
  return 0;
}

extern "C" {

// The object is left in *connection even when Connect fails, so the caller still has to free it
// with KelClientClose.
VIDOZE_API int KelClientConnect(KelClientConnection** connection, int timeout) {
  if (connection == nullptr) {
    return -3;
  }
  *connection = new (std::nothrow) KelClientConnection();
  if (*connection == nullptr) {
    return -1;
  }
  return (*connection)->Connect(timeout);
}

VIDOZE_API int KelClientRead(KelClientConnection* connection, char* buffer, unsigned length,
                             int timeout) {
  if (connection == nullptr) {
    return -3;
  }
  return connection->Read(buffer, length, timeout);
}

VIDOZE_API int KelClientWrite(KelClientConnection* connection, char* buffer, unsigned length) {
  if (connection == nullptr) {
    return -3;
  }
  return connection->Write(buffer, length);
}

VIDOZE_API int KelClientClose(KelClientConnection* connection) {
  if (connection == nullptr) {
    return -3;
  }
  // Close returns -1 on a connection that never connected, but the object is deleted in every
  // case.
  int r = connection->Close();
  delete connection;
  return r;
}

}  // extern "C"
