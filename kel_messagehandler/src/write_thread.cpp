#include "write_thread.h"

#include <stdint.h>

#include <new>

#include "connection_thread.h"
#include "dserial_connection.h"
#include "relay_control.h"
#include "service_health.h"
#include "spcmp.h"

namespace {

const unsigned kBufferSize = SPCMP_MAX_MESSAGE;
const int kReceiveTimeoutMs = 1000;
const int kWriteTimeoutMs = 10000;
// While a client has part of a frame, the wait is bounded so that the frame's
// time-out is checked; otherwise the thread sleeps until a client sends (a
// slice at a time when a watchdog wants to see it alive).
const int kPartialFrameWaitMs = 100;
const uint32_t kIndexWaitMs = 100 * 10;  // 100 steps of 10 ms
const uint32_t kControllerStepMs = 100;
const uint32_t kStepsBeforeForcing = 52;
const int kStatusResetInProgress = -10;
const int kWriteBusy = -11;  // counts as sent

}  // namespace

CWriteThread::CWriteThread(CConnectionThread* pConnection, DSerialConnection* pSerialInterface,
                           RelayControl* pMessageServer)
    : m_pSerialInterface(pSerialInterface),
      m_pConnection(pConnection),
      m_pMessageServer(pMessageServer),
      m_pBuffer(nullptr),
      m_writeTimeout(kWriteTimeoutMs) {}

CWriteThread::~CWriteThread() { delete[] m_pBuffer; }

int CWriteThread::Start() {
  if (m_pConnection != nullptr) m_pConnection->ResumeClientWaits();
  return OSCommonThread::Start();
}

int CWriteThread::run() {
  if (m_pSerialInterface == nullptr) {
    TRACE_ERROR(WRITE_THREAD, "%s - m_pSerialInterface == NULL\n", "CWriteThread::run");
    SetStopped();
    return -1;
  }
  if (m_pConnection == nullptr) {
    TRACE_ERROR(WRITE_THREAD, "m_pConnection == NULL\n");
    SetStopped();
    return -1;
  }
  if (m_pBuffer == nullptr) m_pBuffer = new (std::nothrow) char[kBufferSize];
  if (m_pBuffer == nullptr) {
    TRACE_ERROR(WRITE_THREAD, "Failed to allocate serial write buffer!\n");
    SetStopped();
    return -1;
  }
  SetRunning();
  bool idle = false;
  while (m_bRun) {
    HealthBeat(HEALTH_THREAD_WRITE);
    // After a pass that sent nothing, wait for a client to have data instead
    // of sleeping 100 ms: a request that arrives meanwhile is taken at once.
    if (idle)
      m_pConnection->WaitForClientData(m_pConnection->HasIncompleteFrames() ? kPartialFrameWaitMs
                                                                          : HealthIdleSliceMs());
    idle = true;
    PassResult result = Pass();
    if (result == kLeave) break;
    if (result == kSent) idle = false;
  }
  delete[] m_pBuffer;
  m_pBuffer = nullptr;
  HealthThreadEnded(HEALTH_THREAD_WRITE);
  SetStopped();  // last use of the object: the owner may delete it now
  return 0;
}

// ReceiveMessage hands the client over with a reference, held for the whole
// pass so that the endpoint outlives a removal by the connection thread.
CWriteThread::PassResult CWriteThread::Pass() {
  OSCommonPipe* pClient = nullptr;
  int n = m_pConnection->ReceiveMessage(&pClient, m_pBuffer, kBufferSize, kReceiveTimeoutMs);
  PassResult result = n > 0 ? Relay(pClient, n) : kIdle;
  if (pClient != nullptr) pClient->Release();
  return result;
}

CWriteThread::PassResult CWriteThread::Relay(OSCommonPipe* pClient, int n) {
  unsigned char* msg = reinterpret_cast<unsigned char*>(m_pBuffer);
  if (WaitForIndex(pClient) == 0) return kIdle;
  if (m_pConnection->IsClientActive(pClient) == 0) {
    TRACE_ERROR(WRITE_THREAD,
                "** Received message for client that is not active! pClient = 0x%08x, ID = %02d\n",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(pClient)),
                static_cast<int>(reinterpret_cast<uintptr_t>(pClient->GetUserContext())));
    return kIdle;
  }
  unsigned index = static_cast<unsigned>(reinterpret_cast<uintptr_t>(pClient->GetUserContext()));
  if (m_pMessageServer != nullptr && m_pMessageServer->ResetInProgress()) {
    m_pConnection->SendStatusToClient(index, kStatusResetInProgress);
    HealthStatusReplied(kStatusResetInProgress);
    return kIdle;
  }
  bool eventWait = SpcmpIsEventWait(msg) != 0;
  if (!eventWait) WaitForController();
  if (!m_bRun) return kLeave;  // stopping: a request sent now would be answered to no one
  if (SpcmpCheckSize(n) != SPCMP_OK) {
    TRACE_ERROR(WRITE_THREAD, "Received incomplete SPCMP message from client!, length = %d bytes\n",
                n);
    return kIdle;
  }
  if (SpcmpCheckChecksum(msg, n) != SPCMP_OK) return kIdle;  // dropped silently
  if (SpcmpCheckLength(msg, n) != SPCMP_OK) {
    TRACE_ERROR(WRITE_THREAD, "Message length mismatch between header and actual length!\n");
    return kIdle;
  }
  // Marked pending and counted before the write: a quick card's response
  // can reach the read thread before Write returns, and its decrement and
  // the end of the client's wait must come after these, or the count would
  // stay up (holding the next request ~5.2 s) and the client would stay
  // "pending". The client may have left while its request waited for the
  // controller; then its index may be another client's, and the request
  // goes nowhere.
  if (m_pConnection->MarkRequestSent(pClient, index, msg[SPCMP_OFFSET_MSGID],
                                     eventWait ? PENDING_EVENT : PENDING_ORDINARY) != 0)
    return kIdle;
  msg[SPCMP_OFFSET_MSGID] = static_cast<unsigned char>(index);
  SpcmpSetChecksum(msg, n);
  if (!eventWait) m_pConnection->IncrementOutstandingRequestCount();
  if (!eventWait) m_pConnection->SetOrdinaryAtController(index);
  int written = m_pSerialInterface->Write(m_pBuffer, n, m_writeTimeout);
  if (written < 0 && written != kWriteBusy) {
    if (m_pMessageServer != nullptr) m_pMessageServer->RequestReset();
    return kLeave;
  }
  HealthRequestRelayed(SpcmpGetType(msg));
  return kSent;
}

// A frame may be read before the connection thread has placed its client.
// Waits up to 100 x 10 ms for the index, woken as soon as a client is placed.
unsigned CWriteThread::WaitForIndex(OSCommonPipe* pClient) {
  uint32_t start = OSCommonGetTickCount();
  for (;;) {
    unsigned index = static_cast<unsigned>(reinterpret_cast<uintptr_t>(pClient->GetUserContext()));
    if (index != 0) return index;
    if (pClient->IsRemoved()) return 0;  // gone before it was placed: no index will come
    uint32_t elapsed = OSCommonGetTickCount() - start;
    if (elapsed >= kIndexWaitMs || !m_bRun) return 0;
    // In slices of at most 100 ms, so that a stop is not held up.
    uint32_t left = kIndexWaitMs - elapsed;
    if (left > kControllerStepMs) left = kControllerStepMs;
    m_pConnection->WaitForClientPlaced(static_cast<int>(left));
  }
}

// Holds an ordinary request while another is at the controller. Woken when
// the read thread lowers the count; the forced decrement keeps its schedule
// on elapsed time: after the 52nd 100-ms step (about 5.2 s) and after every
// step from then on, as if the wait had slept in 100-ms steps.
void CWriteThread::WaitForController() {
  uint32_t start = OSCommonGetTickCount();
  uint32_t forced = 0;
  while (m_bRun && m_pConnection->GetOutstandingRequestCount() != 0) {
    uint32_t elapsed = OSCommonGetTickCount() - start;
    uint32_t steps = elapsed / kControllerStepMs;
    if (steps >= kStepsBeforeForcing && forced < steps - kStepsBeforeForcing + 1) {
      m_pConnection->DecrementOutstandingRequestCount();
      ++forced;
      continue;
    }
    m_pConnection->WaitForRequestDone(static_cast<int>((steps + 1) * kControllerStepMs - elapsed));
  }
}

void CWriteThread::WakeForStop() {
  if (m_pConnection != nullptr) m_pConnection->CancelClientWaits();
}

void CWriteThread::WarnNotRunning() {
  TRACE_WARN(WRITE_THREAD, "%s - Write thread is not running\n", "CWriteThread::stop");
}
