// The service's side of the local socket: accepts clients into the client
// table, hands out connection indexes, drops idle clients, and carries the
// framed requests, responses and status replies between the clients and the
// relay threads. Also keeps the count of requests at the controller.
#pragma once

#include <stdint.h>

#include <atomic>

#include "os_common_svc.h"

// What a client has at the controller (its entry's pendingIO): an answer is
// delivered only to a client waiting for one of the same kind.
#define PENDING_NONE 0
#define PENDING_ORDINARY 1
#define PENDING_EVENT 2

class CConnectionThread : public OSCommonThread {
 public:
  struct ClientEntry {
    OSCommonPipe* pClient;  // null marks a free slot
    uint32_t lastActivity;
    uint8_t clientMessageID;
    int pendingIO;  // PENDING_*
  };

  CConnectionThread(OSCommonServerPipe* serverPipe, unsigned maxClients);
  ~CConnectionThread() override;

  int run() override;
  int Start() override;

  int AddNewClient(OSCommonPipe* pClient) REQUIRES(m_tableLock);
  int RemoveClient(OSCommonPipe* pClient);
  void CleanupStaleConnections();

  int IsClientActive(OSCommonPipe* pClient);
  int IsClientActive(unsigned index);
  uint8_t GetClientMessageID(unsigned index);
  int SetClientMessageID(unsigned index, unsigned char msgID);

  int SendMessage(unsigned index, char* buffer, unsigned length);
  int SendStatusToClient(unsigned index, int status);
  // On a result of 0 or more, and on a failed payload read, *client holds
  // the endpoint with a reference for the caller, who must Release() it.
  int ReceiveMessage(OSCommonPipe** client, char* buffer, unsigned length, int timeout);
  int ReceiveMessage(unsigned index, char* buffer, unsigned length, int timeout);
  void PendingIO(unsigned index, int pending);
  // Notes a request of pClient as sent from slot index: the client's own
  // msgID kept, its answer awaited (PENDING_*). -1 when the slot no longer
  // holds pClient: it left while its request waited, and the index may be
  // another client's by now.
  int MarkRequestSent(OSCommonPipe* pClient, unsigned index, uint8_t clientMsgID, int pending);
  // Takes the slot's answer for its client, if the client waits for one of
  // this kind (see IsAwaitingResponse): the client, with a reference for the
  // caller, and its own msgID; the slot's wait is over. NULL otherwise. The
  // answer then goes to that very client (SendToClient), even if the slot
  // changes hands meanwhile.
  OSCommonPipe* ClaimResponse(unsigned index, int eventWait, unsigned atController,
                              uint8_t* clientMsgID);
  // SendMessage to a client claimed by ClaimResponse; releases it.
  int SendToClient(unsigned index, OSCommonPipe* pClient, char* buffer, unsigned length);
  // 1 when the slot's client waits for an answer of this kind: an event
  // poll, or (for an ordinary answer) the ordinary request that was at the
  // controller when the answer came, in slot `atController`; a request
  // forced through behind an unanswered one gets no late answer. An index
  // beyond the table is warned about as by IsClientActive.
  int IsAwaitingResponse(unsigned index, int eventWait, unsigned atController);
  // The write thread names the slot of each ordinary request it sends; the
  // read thread reads it before it lowers the count (which lets the next
  // request go).
  void SetOrdinaryAtController(unsigned index) { m_ordinarySlot = index; }
  unsigned OrdinaryAtController() const { return m_ordinarySlot.load(); }
  // Frees the slots of clients that have closed their connection.
  void FreeClosedClients();

  void IncrementOutstandingRequestCount();
  void DecrementOutstandingRequestCount();
  unsigned GetOutstandingRequestCount();

  // Waits that replace fixed sleeps: each returns as soon as its event
  // happens, or after ms. 1 when woken, 0 on time-out.
  int WaitForClientData(int ms);       // a client has data (a negative ms: no time-out)
  int WaitForRequestDone(int ms);      // the outstanding count was lowered
  int WaitForClientPlaced(int ms);     // a new client got its index
  // 1 while a client has part of a frame waiting for the rest (which the
  // receiving thread bounds in time); called by that thread only.
  int HasIncompleteFrames();
  // Ends the waits for client data (a stopping write thread) until resumed.
  void CancelClientWaits();
  void ResumeClientWaits();

 protected:
  void WakeForStop() override;
  void WarnNotRunning() override;

 private:
  int RemoveClientLocked(OSCommonPipe* pClient) REQUIRES(m_tableLock);
  int TakeFrame(OSCommonPipe* pClient, char* buffer, unsigned length);
  void DropIncompleteFrames(unsigned timeout);
  int SendBounded(unsigned index, char* buffer, unsigned length);
  int IsIndexActiveLocked(unsigned index) REQUIRES(m_tableLock);
  OSCommonPipe* TakeClientRef(unsigned index);
  void TouchClient(unsigned index, OSCommonPipe* pClient);
  void PlaceOrDrop(OSCommonPipe* pClient);
  void RemoveAllClients();
  bool TableFull();
  int NextStaleCheckMs();

  OSCommonServerPipe* m_pServerPipe;
  unsigned m_maxClients;
  // The slot the next client is tried in first: slots are handed out in
  // rotation, so a freed index is not reused at once and a late response for
  // a departed client is unlikely to find a new one.
  unsigned m_connIndex GUARDED_BY(m_tableLock);
  ClientEntry* m_pClientTable PT_GUARDED_BY(m_tableLock);
  unsigned m_activeClients GUARDED_BY(m_tableLock);
  unsigned m_staleTimeout;
  OSCommonCriticalSection m_tableLock;
  OSCommonCriticalSection m_countLock;
  std::atomic<unsigned> m_outstandingRequests;
  std::atomic<unsigned> m_ordinarySlot;  // slot of the ordinary request at the controller
  OSCommonEvent m_requestDone;
  OSCommonEvent m_clientPlaced;
};
