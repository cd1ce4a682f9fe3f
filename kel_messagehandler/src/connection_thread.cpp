#include "connection_thread.h"

#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <new>

#include "pipe_message.h"
#include "service_health.h"

namespace {

const unsigned kStaleTimeoutMs = 10000;
const unsigned kMaxConnIndex = 255;
// With nobody connected there is nothing to clean up: the thread sleeps
// until a client comes or it is stopped.
const int kWaitForeverMs = INT_MAX;
const int kTableFullSleepMs = 500;
// A client that cannot take its answer within this is dropped, so that the
// read thread never waits on one client for long.
const unsigned kClientSendMs = 1000;
const int kTakeAgain = 0;  // TakeFrame: frame incomplete, nothing to hand out yet
const int kDropClient = -1;

// Marks an endpoint removed after it was accepted but before it was placed
// (the write thread read a bad first frame, or the table was full), so that
// PlaceOrDrop never places it and the write thread never waits for its index.
void* const kDroppedBeforePlacement = reinterpret_cast<void*>(~static_cast<uintptr_t>(0));

unsigned IndexOf(OSCommonPipe* pClient) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(pClient->GetUserContext()));
}

void* ContextOf(unsigned index) { return reinterpret_cast<void*>(static_cast<uintptr_t>(index)); }

}  // namespace

CConnectionThread::CConnectionThread(OSCommonServerPipe* serverPipe, unsigned maxClients)
    : m_pServerPipe(serverPipe),
      m_maxClients(maxClients),
      m_connIndex(1),
      m_pClientTable(new (std::nothrow) ClientEntry[maxClients]()),
      m_activeClients(0),
      m_staleTimeout(kStaleTimeoutMs),
      m_outstandingRequests(0),
      m_ordinarySlot(0) {
  if (m_pClientTable == nullptr) m_maxClients = 0;
}

CConnectionThread::~CConnectionThread() { delete[] m_pClientTable; }

int CConnectionThread::Start() {
  m_pServerPipe->ResumeWaits();
  return OSCommonThread::Start();
}

int CConnectionThread::run() {
  SetRunning();
  while (m_bRun) {
    HealthBeat(HEALTH_THREAD_CONNECTION);
    CleanupStaleConnections();
    if (TableFull()) {
      OSCommonSleep(kTableFullSleepMs);
      continue;
    }
    int wait = NextStaleCheckMs();
    int slice = HealthIdleSliceMs();
    OSCommonPipe* pClient = m_pServerPipe->WaitForConnection(wait < slice ? wait : slice);
    FreeClosedClients();
    if (pClient == nullptr) continue;
    PlaceOrDrop(pClient);
  }
  RemoveAllClients();
  HealthThreadEnded(HEALTH_THREAD_CONNECTION);
  SetStopped();
  return 0;
}

// The endpoint came with a reference for this thread, held until it is placed
// or dropped: the write thread may already have read a bad first frame from
// it and removed it, and then it must not enter the table.
void CConnectionThread::PlaceOrDrop(OSCommonPipe* pClient) {
  int result = 0;
  {
    OSCommonLock lock(m_tableLock);
    if (pClient->GetUserContext() != kDroppedBeforePlacement) {
      result = AddNewClient(pClient);
      if (result != 0) RemoveClientLocked(pClient);
    }
  }
  if (result != 0)
    TRACE_ERROR(CONNECTION_THREAD,
                "%s - Failed to add new client to active client table, status = %d\n",
                "CConnectionThread::run", result);
  else
    m_clientPlaced.Set();
  pClient->Release();
}

bool CConnectionThread::TableFull() {
  OSCommonLock lock(m_tableLock);
  return m_activeClients >= m_maxClients;
}

void CConnectionThread::RemoveAllClients() {
  OSCommonLock lock(m_tableLock);
  for (unsigned i = 0; i < m_maxClients; ++i)
    if (m_pClientTable[i].pClient != nullptr) RemoveClientLocked(m_pClientTable[i].pClient);
}

void CConnectionThread::WakeForStop() { m_pServerPipe->CancelWaits(); }

void CConnectionThread::WarnNotRunning() {
  TRACE_WARN(CONNECTION_THREAD, "%s - Connection thread is not running\n", "CConnectionThread::stop");
}

// Called with m_tableLock held.
int CConnectionThread::AddNewClient(OSCommonPipe* pClient) {
  if (pClient == nullptr) {
    TRACE_ERROR(CONNECTION_THREAD, "Invalid pClient pointer\n");
    return -3;
  }
  for (unsigned probe = 0; probe < m_maxClients; ++probe) {
    unsigned index = m_connIndex;
    m_connIndex = index + 1 > kMaxConnIndex || index + 1 >= m_maxClients ? 1 : index + 1;
    if (index < m_maxClients && m_pClientTable[index].pClient == nullptr) {
      ClientEntry& entry = m_pClientTable[index];
      entry.pClient = pClient;
      entry.lastActivity = OSCommonGetTickCount();
      entry.pendingIO = PENDING_NONE;  // a late answer for the slot's last client finds no taker
      pClient->SetUserContext(ContextOf(index));
      ++m_activeClients;
      return 0;
    }
  }
  return -1;
}

int CConnectionThread::RemoveClient(OSCommonPipe* pClient) {
  OSCommonLock lock(m_tableLock);
  return RemoveClientLocked(pClient);
}

// The table's pointer is covered by the server endpoint's own reference: both
// are dropped here together, under m_tableLock, so a thread that finds a
// client in the table under the lock may AddRef it safely. Users holding a
// reference keep the endpoint alive; its peer sees the close at once.
int CConnectionThread::RemoveClientLocked(OSCommonPipe* pClient) {
  if (pClient == nullptr) {
    TRACE_ERROR(CONNECTION_THREAD, "Invalid pClient pointer\n");
    return 0;
  }
  // Removed already: the connection thread (a hang-up) and the write thread
  // (the end of the stream) may both find a client gone.
  if (pClient->GetUserContext() == kDroppedBeforePlacement || pClient->IsRemoved()) return 0;
  unsigned index = IndexOf(pClient);
  if (index >= m_maxClients) {
    TRACE_ERROR(CONNECTION_THREAD, "Invalid connIndex value\n");
    return 0;
  }
  bool placed = index != 0 && m_pClientTable[index].pClient == pClient;
  // An accepted client not placed yet is marked so that the connection
  // thread drops it instead of placing it (it still holds a reference).
  pClient->SetUserContext(index == 0 ? kDroppedBeforePlacement : nullptr);
  m_pServerPipe->RemoveClient(pClient);
  if (placed) {
    m_pClientTable[index].pClient = nullptr;
    --m_activeClients;
  }
  return 0;
}

void CConnectionThread::CleanupStaleConnections() {
  OSCommonLock lock(m_tableLock);
  uint32_t now = OSCommonGetTickCount();
  for (unsigned i = 0; i < m_maxClients; ++i) {
    ClientEntry& entry = m_pClientTable[i];
    if (entry.pClient == nullptr) continue;
    uint32_t idle = entry.lastActivity > now ? 0xFFFFFFFFu - entry.lastActivity + now
                                             : now - entry.lastActivity;
    if (idle < m_staleTimeout) continue;
    if (entry.pendingIO) {
      entry.lastActivity = now;  // waiting on the controller: spared
    } else {
      HealthClientDropped(HEALTH_DROP_IDLE);
      RemoveClientLocked(entry.pClient);
    }
  }
}

// Time until the first client could fall stale; activity meanwhile only moves
// that moment later, so waking then and looking again is enough.
int CConnectionThread::NextStaleCheckMs() {
  OSCommonLock lock(m_tableLock);
  uint32_t now = OSCommonGetTickCount();
  int wait = kWaitForeverMs;
  for (unsigned i = 0; i < m_maxClients; ++i) {
    const ClientEntry& entry = m_pClientTable[i];
    if (entry.pClient == nullptr) continue;
    uint32_t idle = entry.lastActivity > now ? 0xFFFFFFFFu - entry.lastActivity + now
                                             : now - entry.lastActivity;
    int left = idle >= m_staleTimeout ? 0 : static_cast<int>(m_staleTimeout - idle);
    if (left < wait) wait = left;
  }
  // WaitForConnection takes 0 as "look once"; a due clean-up runs at once.
  return wait > 0 ? wait : 1;
}

int CConnectionThread::IsIndexActiveLocked(unsigned index) {
  if (index >= m_maxClients) {
    TRACE_WARN(CONNECTION_THREAD, "Invalid client index specified, index = %d\n", index);
    return 0;
  }
  return m_pClientTable[index].pClient != nullptr ? 1 : 0;
}

int CConnectionThread::IsClientActive(OSCommonPipe* pClient) {
  if (pClient == nullptr) return 0;
  return IsClientActive(IndexOf(pClient));
}

int CConnectionThread::IsClientActive(unsigned index) {
  OSCommonLock lock(m_tableLock);
  return IsIndexActiveLocked(index);
}

uint8_t CConnectionThread::GetClientMessageID(unsigned index) {
  OSCommonLock lock(m_tableLock);
  if (index >= m_maxClients || m_pClientTable[index].pClient == nullptr) {
    TRACE_WARN(CONNECTION_THREAD,
               "Specified client table index [%d] is not associated with an active client!\n",
               index);
    return 0;
  }
  return m_pClientTable[index].clientMessageID;
}

int CConnectionThread::SetClientMessageID(unsigned index, unsigned char msgID) {
  OSCommonLock lock(m_tableLock);
  if (index >= m_maxClients || m_pClientTable[index].pClient == nullptr) {
    TRACE_WARN(CONNECTION_THREAD,
               "Specified client table index [%d] is not associated with an active client!\n",
               index);
    return -1;
  }
  m_pClientTable[index].clientMessageID = msgID;
  return 0;
}

// Writes happen outside m_tableLock so a slow client does not hold up the
// table; the reference taken under the lock keeps the endpoint alive even if
// it is removed meanwhile.
OSCommonPipe* CConnectionThread::TakeClientRef(unsigned index) {
  OSCommonLock lock(m_tableLock);
  if (index >= m_maxClients || m_pClientTable[index].pClient == nullptr) return nullptr;
  OSCommonPipe* pClient = m_pClientTable[index].pClient;
  pClient->AddRef();
  return pClient;
}

void CConnectionThread::TouchClient(unsigned index, OSCommonPipe* pClient) {
  OSCommonLock lock(m_tableLock);
  if (index < m_maxClients && m_pClientTable[index].pClient == pClient)
    m_pClientTable[index].lastActivity = OSCommonGetTickCount();
}

int CConnectionThread::SendMessage(unsigned index, char* buffer, unsigned length) {
  if (buffer == nullptr || length == 0) {
    TRACE_ERROR(CONNECTION_THREAD, "Invalid parameters!\n");
    return -3;
  }
  return SendBounded(index, buffer, length);
}

// A client that does not take its frame within kClientSendMs is dropped like
// an idle one: the others are not kept waiting behind it.
int CConnectionThread::SendBounded(unsigned index, char* buffer, unsigned length) {
  OSCommonPipe* pClient = TakeClientRef(index);
  if (pClient == nullptr) return -1;
  return SendToClient(index, pClient, buffer, length);
}

int CConnectionThread::SendToClient(unsigned index, OSCommonPipe* pClient, char* buffer,
                                    unsigned length) {
  int result = pClient->WriteWithin(buffer, length, kClientSendMs);
  TouchClient(index, pClient);
  if (result == -2) {
    HealthClientDropped(HEALTH_DROP_NEVER_READ);
    RemoveClient(pClient);
  }
  pClient->Release();
  return result;
}

int CConnectionThread::SendStatusToClient(unsigned index, int status) {
  unsigned char reply[PIPE_MSG_STATUS_SIZE];
  PipeMessageHeader header = {PIPE_MSG_SIGNATURE, PIPE_MSG_STATUS, 4};
  PipeEncodeHeader(reply, header);
  PipePutU32(reply + PIPE_MSG_HEADER_SIZE, static_cast<uint32_t>(status));
  return SendBounded(index, reinterpret_cast<char*>(reply), sizeof reply);
}

// Each client's frame is gathered in its own endpoint from whatever it has
// sent, without waiting for the rest: a client that sends part of a frame
// (or trickles it) never holds up the others. A frame still incomplete
// `timeout` ms after its first byte drops its client.
int CConnectionThread::ReceiveMessage(OSCommonPipe** client, char* buffer, unsigned length,
                                      int timeout) {
  if (buffer == nullptr || length == 0 || client == nullptr) {
    TRACE_ERROR(CONNECTION_THREAD, "Invalid parameters!\n");
    return -3;
  }
  *client = nullptr;
  DropIncompleteFrames(timeout > 0 ? static_cast<unsigned>(timeout) : 0);
  // One round over the ready clients at most; each is looked at once.
  for (unsigned tries = 0; tries <= m_maxClients; ++tries) {
    // ReadyToRead hands the client over with a reference for us.
    OSCommonPipe* pClient = m_pServerPipe->ReadyToRead(timeout);
    if (pClient == nullptr) return -2;
    int result = TakeFrame(pClient, buffer, length);
    if (result > 0) {
      *client = pClient;
      return result;
    }
    // A bad header, a close notice, or the end of the stream.
    if (result == kDropClient) {
      HealthClientDropped(HEALTH_DROP_CLOSED);
      RemoveClient(pClient);
    }
    pClient->Release();
  }
  return -2;
}

// Adds what the client has sent to its partial frame, reading no further
// than the frame's end. The payload's length (12 for a frame without one,
// whose header is handed out instead) once complete; kTakeAgain while
// incomplete; kDropClient for a frame that cannot be taken.
int CConnectionThread::TakeFrame(OSCommonPipe* pClient, char* buffer, unsigned length) {
  std::vector<unsigned char>& partial = pClient->Partial();
  for (;;) {
    uint32_t need = 0;
    PipeFrameState state = PipeCheckFrame(partial.data(), static_cast<uint32_t>(partial.size()),
                                          length, &need);
    if (state == PIPE_FRAME_BAD || state == PIPE_FRAME_CLOSE) return kDropClient;
    if (state == PIPE_FRAME_COMPLETE) {
      unsigned payload = static_cast<unsigned>(partial.size()) - PIPE_MSG_HEADER_SIZE;
      int result = static_cast<int>(payload);
      if (payload == 0) {
        payload = length < PIPE_MSG_HEADER_SIZE ? length : PIPE_MSG_HEADER_SIZE;
        memcpy(buffer, partial.data(), payload);
        result = PIPE_MSG_HEADER_SIZE;
      } else {
        memcpy(buffer, partial.data() + PIPE_MSG_HEADER_SIZE, payload);
      }
      partial.clear();
      return result;
    }
    size_t have = partial.size();
    partial.resize(have + need);
    int got = pClient->ReadAvailable(reinterpret_cast<char*>(partial.data() + have), need);
    partial.resize(have + (got > 0 ? static_cast<unsigned>(got) : 0));
    if (got == -2) return kTakeAgain;
    if (got <= 0) return kDropClient;  // end of stream or a failed read
    if (have == 0) pClient->SetPartialSince(OSCommonGetTickCount());
  }
}

// Runs on the thread that calls ReceiveMessage, the only one that touches
// the partial frames.
void CConnectionThread::DropIncompleteFrames(unsigned timeout) {
  OSCommonLock lock(m_tableLock);
  uint32_t now = OSCommonGetTickCount();
  for (unsigned i = 0; i < m_maxClients; ++i) {
    OSCommonPipe* pClient = m_pClientTable[i].pClient;
    if (pClient == nullptr || pClient->Partial().empty()) continue;
    if (now - pClient->PartialSince() < timeout) continue;
    HealthClientDropped(HEALTH_DROP_PARTIAL_FRAME);
    RemoveClientLocked(pClient);
  }
}

// A client that has closed its connection frees its slot at once. One that
// only shut down its sending side frees it when nothing but a close notice
// (or nothing at all) is left to read from it; if it sent a request first,
// it is left to the write thread, which reads the request, answers it, and
// then reads the end of the stream. Only clients whose hang-up the server
// endpoint's wait has reported are looked at.
void CConnectionThread::FreeClosedClients() {
  m_pServerPipe->MarkHangups();
  OSCommonLock lock(m_tableLock);
  for (unsigned i = 0; i < m_maxClients; ++i) {
    OSCommonPipe* pClient = m_pClientTable[i].pClient;
    if (pClient == nullptr || pClient->HangupSeen() || !pClient->HangupPending()) continue;
    pClient->SetHangupPending(0);
    int hungUp = pClient->HasHungUp();
    if (hungUp == 0) continue;
    unsigned char rest[PIPE_MSG_HEADER_SIZE + 1];
    int n = pClient->Peek(reinterpret_cast<char*>(rest), sizeof rest);
    uint32_t need = 0;
    // Gone altogether: no answer could reach it, whatever it left unread.
    if (hungUp == 2 || n == 0 ||
        (n == static_cast<int>(PIPE_MSG_HEADER_SIZE) &&
         PipeCheckFrame(rest, PIPE_MSG_HEADER_SIZE, 0, &need) == PIPE_FRAME_CLOSE))
      RemoveClientLocked(pClient);
    else
      m_pServerPipe->IgnoreHangup(pClient);
  }
}

int CConnectionThread::ReceiveMessage(unsigned index, char* buffer, unsigned length, int timeout) {
  if (buffer == nullptr || length == 0) {
    TRACE_ERROR(CONNECTION_THREAD, "Invalid parameters!\n");
    return -3;
  }
  OSCommonPipe* pClient = TakeClientRef(index);
  if (pClient == nullptr) return -1;
  int result = pClient->Read(buffer, length, timeout);
  pClient->Release();
  return result;
}

void CConnectionThread::PendingIO(unsigned index, int pending) {
  OSCommonLock lock(m_tableLock);
  if (index >= m_maxClients || m_pClientTable[index].pClient == nullptr) return;
  m_pClientTable[index].pendingIO = pending;
  m_pClientTable[index].lastActivity = OSCommonGetTickCount();
}

int CConnectionThread::MarkRequestSent(OSCommonPipe* pClient, unsigned index, uint8_t clientMsgID,
                                       int pending) {
  OSCommonLock lock(m_tableLock);
  if (index >= m_maxClients || m_pClientTable[index].pClient != pClient) return -1;
  ClientEntry& entry = m_pClientTable[index];
  entry.clientMessageID = clientMsgID;
  entry.pendingIO = pending;
  entry.lastActivity = OSCommonGetTickCount();
  return 0;
}

OSCommonPipe* CConnectionThread::ClaimResponse(unsigned index, int eventWait, unsigned atController,
                                               uint8_t* clientMsgID) {
  if (!IsAwaitingResponse(index, eventWait, atController)) return nullptr;
  OSCommonLock lock(m_tableLock);
  ClientEntry& entry = m_pClientTable[index];
  // Checked again under this hold of the lock: the slot may have changed hands.
  int wanted = eventWait ? PENDING_EVENT : PENDING_ORDINARY;
  if (entry.pClient == nullptr || entry.pendingIO != wanted) return nullptr;
  entry.pendingIO = PENDING_NONE;
  entry.lastActivity = OSCommonGetTickCount();
  *clientMsgID = entry.clientMessageID;
  entry.pClient->AddRef();
  return entry.pClient;
}

int CConnectionThread::IsAwaitingResponse(unsigned index, int eventWait, unsigned atController) {
  OSCommonLock lock(m_tableLock);
  if (!IsIndexActiveLocked(index)) return 0;
  if (eventWait) return m_pClientTable[index].pendingIO == PENDING_EVENT ? 1 : 0;
  return m_pClientTable[index].pendingIO == PENDING_ORDINARY && index == atController ? 1 : 0;
}

void CConnectionThread::IncrementOutstandingRequestCount() {
  OSCommonLock lock(m_countLock);
  ++m_outstandingRequests;
}

void CConnectionThread::DecrementOutstandingRequestCount() {
  {
    OSCommonLock lock(m_countLock);
    if (m_outstandingRequests != 0) --m_outstandingRequests;
  }
  m_requestDone.Set();
}

unsigned CConnectionThread::GetOutstandingRequestCount() { return m_outstandingRequests.load(); }

int CConnectionThread::WaitForClientData(int ms) { return m_pServerPipe->WaitForReadable(ms); }

int CConnectionThread::HasIncompleteFrames() {
  OSCommonLock lock(m_tableLock);
  for (unsigned i = 0; i < m_maxClients; ++i) {
    OSCommonPipe* pClient = m_pClientTable[i].pClient;
    if (pClient != nullptr && !pClient->Partial().empty()) return 1;
  }
  return 0;
}

void CConnectionThread::CancelClientWaits() { m_pServerPipe->CancelWaits(); }

void CConnectionThread::ResumeClientWaits() { m_pServerPipe->ResumeWaits(); }

int CConnectionThread::WaitForRequestDone(int ms) { return m_requestDone.Wait(ms); }

int CConnectionThread::WaitForClientPlaced(int ms) { return m_clientPlaced.Wait(ms); }
