#include "read_thread.h"

#include <limits.h>
#include <string.h>

#include <new>

#include "connection_thread.h"
#include "dserial_connection.h"
#include "pipe_message.h"
#include "service_health.h"
#include "spcmp.h"

namespace {

const unsigned kBufferSize = SPCMP_MAX_MESSAGE;
const unsigned kMaxResponse = SPCMP_MAX_READ_MESSAGE;  // the rest, behind the local frame header
const int kReadTimeoutMs = 10000;
const unsigned kBadIdsBeforeReset = 3;

}  // namespace

CReadThread::CReadThread(CConnectionThread* pConnection, DSerialConnection* pSerialInterface)
    : m_pSerialInterface(pSerialInterface),
      m_pConnection(pConnection),
      m_pBuffer(nullptr),
      m_readTimeout(kReadTimeoutMs),
      m_badIdCount(0) {}

CReadThread::~CReadThread() { delete[] m_pBuffer; }

int CReadThread::run() {
  if (m_pSerialInterface == nullptr) {
    TRACE_ERROR(READ_THREAD, "%s - m_pSerialInterface == NULL\n", "CReadThread::run");
    SetStopped();
    return -1;
  }
  if (m_pConnection == nullptr) {
    TRACE_ERROR(READ_THREAD, "m_pConnection == NULL\n");
    SetStopped();
    return -1;
  }
  if (m_pBuffer == nullptr) m_pBuffer = new (std::nothrow) char[kBufferSize];
  if (m_pBuffer == nullptr) {
    TRACE_ERROR(READ_THREAD, "Failed to allocate serial read buffer!\n");
    SetStopped();
    return -1;
  }
  SetRunning();
  while (m_bRun) {
    HealthBeat(HEALTH_THREAD_READ);
    // Sleeps until the card sends (or stop() wakes it), a slice at a time
    // when a watchdog wants to see the thread alive.
    if (m_pSerialInterface->ReadyToRead(HealthIdleSliceMs()) == 0) continue;
    int n = m_pSerialInterface->Read(m_pBuffer + PIPE_MSG_HEADER_SIZE, kMaxResponse, m_readTimeout);
    if (n == -2) continue;
    if (n < 0) {
      TRACE_ERROR(READ_THREAD, "Failed to read message, status = %d\n", n);
      continue;
    }
    if (n == 0) {
      TRACE_WARN(READ_THREAD, "Failed to read message from serial interface\n");
      continue;
    }
    HandleMessage(n);
  }
  delete[] m_pBuffer;
  m_pBuffer = nullptr;
  HealthThreadEnded(HEALTH_THREAD_READ);
  SetStopped();  // last use of the object: the owner may delete it now
  return 0;
}

// msg is the response at m_pBuffer + 12; the 12 bytes in front of it take the
// local frame header, so the response leaves in one write without a copy.
void CReadThread::HandleMessage(int n) {
  unsigned char* msg = reinterpret_cast<unsigned char*>(m_pBuffer + PIPE_MSG_HEADER_SIZE);
  if (SpcmpCheckSize(n) != SPCMP_OK) {
    TRACE_ERROR(READ_THREAD, "Received incomplete SPCMP message!, length = %d bytes\n", n);
    return;
  }
  // Before the checks: a response that is then dropped still ends its
  // request's turn at the controller.
  int eventWait = SpcmpIsEventWait(msg) != 0;
  unsigned atController = m_pConnection->OrdinaryAtController();
  if (!eventWait) m_pConnection->DecrementOutstandingRequestCount();
  if (SpcmpCheckChecksum(msg, n) != SPCMP_OK) {
    TRACE_ERROR(READ_THREAD, "Invalid checksum in response message, dropping...\n");
    return;
  }
  if (SpcmpCheckLength(msg, n) != SPCMP_OK) {
    TRACE_ERROR(READ_THREAD, "Message length mismatch between header and actual length!\n");
    return;
  }
  // Only a client with a request of the same kind at the controller takes
  // the answer (for an ordinary one: the request the controller has now): a
  // card that names the wrong index must not hand one client's answer to
  // another, whose library would accept it (its own msgID is put back below).
  unsigned index = msg[SPCMP_OFFSET_MSGID];
  uint8_t clientMsgID = 0;
  OSCommonPipe* pClient = m_pConnection->ClaimResponse(index, eventWait, atController, &clientMsgID);
  if (pClient == nullptr) {
    TRACE_ERROR(READ_THREAD, "Invalid msgID[%d] specified in SPCMP header\n", index);
    if (++m_badIdCount >= kBadIdsBeforeReset) {
      // The link has lost step with the controller; the serial connection
      // serialises Reset() against the write thread's Write() itself.
      m_pSerialInterface->Reset();
      m_badIdCount = 0;
    }
    return;
  }
  m_badIdCount = 0;
  msg[SPCMP_OFFSET_MSGID] = clientMsgID;
  SpcmpSetChecksum(msg, n);
  PipeMessageHeader header = {PIPE_MSG_SIGNATURE, PIPE_MSG_SPCMP, static_cast<uint32_t>(n)};
  PipeEncodeHeader(reinterpret_cast<unsigned char*>(m_pBuffer), header);
  if (m_pConnection->SendToClient(index, pClient, m_pBuffer, n + PIPE_MSG_HEADER_SIZE) >= 0)
    HealthAnswerReturned(SpcmpGetType(msg));
}

void CReadThread::HandleReceived(const char* data, int n) {
  if (m_pBuffer == nullptr) m_pBuffer = new (std::nothrow) char[kBufferSize];
  if (m_pBuffer == nullptr || n < 0 || static_cast<unsigned>(n) > kMaxResponse) return;
  if (n > 0) memcpy(m_pBuffer + PIPE_MSG_HEADER_SIZE, data, static_cast<size_t>(n));
  HandleMessage(n);
}

void CReadThread::WakeForStop() {
  if (m_pSerialInterface != nullptr) m_pSerialInterface->WakeReader();
}

void CReadThread::WarnNotRunning() {
  TRACE_WARN(READ_THREAD, "%s - Read thread is not running\n", "CReadThread::stop");
}
