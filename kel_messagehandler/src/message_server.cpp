#include "message_server.h"

#include <string.h>

#include <new>

#include "connection_thread.h"
#include "dserial_connection.h"
#include "pipe_message.h"
#include "read_thread.h"
#include "service_health.h"
#include "serial_driver.h"
#include "write_thread.h"

namespace {

const unsigned kMaxClients = 64;
const uint32_t kResetPauseMs = 1000;
// After a failed rebuild (card unplugged, adapter gone) the next try waits
// this long, doubled after every failure up to the last value.
const uint32_t kRetryFirstPauseMs = 1000;
const uint32_t kRetryLongestPauseMs = 30000;
// StopServer(0), the service's shutdown, waits no longer than this for the
// relay threads; a thread still inside a wait of the line is left to the
// process's exit.
const uint32_t kStopWaitBoundMs = 2000;

}  // namespace

DMessageServer::DMessageServer()
    : m_pSerialInterface(nullptr),
      m_pConnectionThread(nullptr),
      m_pReadThread(nullptr),
      m_pWriteThread(nullptr),
      m_pServerPipe(nullptr),
      m_szDeviceName(),
      m_bRunning(0),
      m_bResetInProgress(0),
      m_bStopRequested(0),
      m_resetThreads(0) {}

// The owner stops the server first; a reset thread that may still hold a
// pointer to this object is waited out all the same.
DMessageServer::~DMessageServer() { WaitForResetThreads(); }

int DMessageServer::StartServer(char* deviceName) {
  OSCommonLock lock(m_serverLock);
  m_bStopRequested = 0;
  return StartServerLocked(deviceName);
}

int DMessageServer::StopServer(int wait) {
  // A reset under way holds the lock: cut its pause short and let it finish;
  // one that has not begun yet will find the stop requested and do nothing.
  m_bStopRequested = 1;
  m_stopEvent.Set();
  int result;
  {
    OSCommonLock lock(m_serverLock);
    result = StopServerLocked(wait);
  }
  WaitForResetThreads();
  return result;
}

int DMessageServer::ResetServer() {
  OSCommonLock lock(m_serverLock);
  if (!IsRunning() || m_bStopRequested) {
    m_bResetInProgress = 0;
    return 0;
  }
  m_bResetInProgress = 1;
  int result = StopServerLocked(1);
  if (result != 0) {
    TRACE_ERROR(MESSAGE_SERVER, "Server could not be stopped\n");
    m_bResetInProgress = 0;
    return result;
  }
  ResetPause(kResetPauseMs);
  // A shutdown that came during a pause leaves the relay down; the final
  // StopServer then finds nothing left to stop but the running flag.
  result = RestartUntilBack();
  m_bResetInProgress = 0;
  return result;
}

// A relay that stays down while the process looks healthy helps nobody:
// the rebuild is tried again, with a growing pause, until it succeeds or a
// stop comes. Clients find no socket meanwhile. Each failed try logs its
// own failure once (the step that failed does).
int DMessageServer::RestartUntilBack() {
  int result = 0;
  uint32_t pause = kRetryFirstPauseMs;
  while (!m_bStopRequested) {
    result = StartServerLocked(m_szDeviceName);
    if (result == 0) return 0;
    char reason[160];
    OSCommonDescribeLastError(reason, sizeof reason);
    HealthLineDown(reason);
    DiscardPartialRelay();
    TRACE_ERROR(MESSAGE_SERVER, "Relay not rebuilt, status = %d; trying again in %u ms\n", result,
                pause);
    ResetPause(pause);
    pause = pause * 2 > kRetryLongestPauseMs ? kRetryLongestPauseMs : pause * 2;
  }
  return result;
}

// Called by the write thread whose write failed: its last error is why.
int DMessageServer::RequestReset() {
  if (!m_bStopRequested) {
    char reason[160];
    OSCommonDescribeLastError(reason, sizeof reason);
    HealthRelayRebuild(reason);
  }
  ++m_resetThreads;
  CMessageServerResetThread* pThread = new (std::nothrow) CMessageServerResetThread(this);
  if (pThread == nullptr) {
    --m_resetThreads;
    return -1;
  }
  if (pThread->Start() != 0) {
    delete pThread;
    --m_resetThreads;
    return -1;
  }
  return -1;
}

int DMessageServer::ResetInProgress() const { return bKelResetInProgress.load(); }

int DMessageServer::StartServerLocked(char* deviceName) {
  if (deviceName == nullptr) {
    TRACE_ERROR(MESSAGE_SERVER, "%s - Invalid device name specified\n", "StartServer");
    return -3;
  }
  if (strnlen(deviceName, sizeof m_szDeviceName) >= sizeof m_szDeviceName) {
    TRACE_ERROR(MESSAGE_SERVER, "Device name too long!\n");
    return -3;
  }
  if (deviceName != m_szDeviceName) strcpy(m_szDeviceName, deviceName);

  int result = 0;
  if (strcmp(m_szDeviceName, SERIAL_EMULATION_NAME) == 0)
    m_pSerialInterface = new (std::nothrow) DSerialConnection();
  else
    m_pSerialInterface = new (std::nothrow) DSerialDriver();
  char pipeName[] = KEL_PIPE_NAME;
  if (m_pSerialInterface == nullptr) {
    TRACE_ERROR(MESSAGE_SERVER, "Serial Interface pointer is invalid\n");
    result = -1;
  } else if ((result = m_pSerialInterface->Open(m_szDeviceName)) != 0) {
    TRACE_ERROR(MESSAGE_SERVER, "Failed on attempt to open device: %s\n", m_szDeviceName);
  } else if ((m_pServerPipe = new (std::nothrow) OSCommonServerPipe()) == nullptr) {
    TRACE_ERROR(MESSAGE_SERVER, "Failed to allocate server pipe instance!\n");
    result = -1;
  } else if ((result = m_pServerPipe->Create(pipeName, kMaxClients)) != 0) {
    TRACE_ERROR(MESSAGE_SERVER, "Failed to create server pipe\n");
    OSCommonTraceLastError(COMP_MESSAGE_SERVER);
  } else {
    result = CreateThreads();
  }
  if (result == 0) {
    m_pConnectionThread->Start();
    m_pReadThread->Start();
    m_pWriteThread->Start();
    m_bRunning = 1;
    HealthLineUp(m_szDeviceName);
    return 0;
  }
  // Inside a reset (m_bRunning already 1) whatever was made stays until the
  // final StopServer.
  if (!m_bRunning) DiscardPartialRelay();
  return result;
}

int DMessageServer::CreateThreads() {
  m_pConnectionThread = new (std::nothrow) CConnectionThread(m_pServerPipe, kMaxClients);
  if (m_pConnectionThread == nullptr) {
    TRACE_ERROR(MESSAGE_SERVER, "m_pConnectionThread = NULL\n");
    return -1;
  }
  m_pReadThread = new (std::nothrow) CReadThread(m_pConnectionThread, m_pSerialInterface);
  if (m_pReadThread == nullptr) {
    TRACE_ERROR(MESSAGE_SERVER, "CReadThread = NULL\n");
    return -1;
  }
  m_pWriteThread =
      new (std::nothrow) CWriteThread(m_pConnectionThread, m_pSerialInterface, this);
  if (m_pWriteThread == nullptr) {
    TRACE_ERROR(MESSAGE_SERVER, "m_pWriteThread = NULL\n");
    return -1;
  }
  return 0;
}

// The threads are asked to stop together and each is waited for before any
// of them is deleted, whatever `wait` says: the read and write threads use the
// connection thread's table until they have left their loops, and the
// service's shutdown passes 0.
//
// With `wait` 0 the wait is bounded (the service's shutdown must end even
// when a thread is stuck): a thread still running after the bound keeps
// every object it may use; only the socket is closed (clients see the end,
// its file goes) and -2 tells the caller to end the process.
int DMessageServer::StopServerLocked(int wait) {
  if (!m_bRunning) {
    TRACE_ERROR(MESSAGE_SERVER, "%s - Server not running, cannot stop\n", "StopServer");
    return -1;
  }
  if (StopThreads(wait) != 0) {
    if (m_pServerPipe != nullptr) m_pServerPipe->Close();
    m_bRunning = 0;
    return -2;
  }
  DestroyRelay();
  if (!m_bResetInProgress) m_bRunning = 0;
  return 0;
}

// After a failed start: the threads made were never started, so stop() only
// logs that they are not running.
void DMessageServer::DiscardPartialRelay() {
  if (m_pWriteThread != nullptr) m_pWriteThread->stop(1);
  if (m_pReadThread != nullptr) m_pReadThread->stop(1);
  if (m_pConnectionThread != nullptr) m_pConnectionThread->stop(1);
  DestroyRelay();
}

// 0 once every thread has left its loop; -2 when `wait` is 0 and one is
// still running after kStopWaitBoundMs.
int DMessageServer::StopThreads(int wait) {
  OSCommonThread* threads[] = {m_pConnectionThread, m_pReadThread, m_pWriteThread};
  for (OSCommonThread* pThread : threads)
    if (pThread != nullptr) pThread->stop(0);
  if (m_pSerialInterface != nullptr) m_pSerialInterface->CancelWaits();
  uint32_t start = OSCommonGetTickCount();
  for (OSCommonThread* pThread : threads) {
    if (pThread == nullptr) continue;
    int bound = -1;  // without limit
    if (!wait) {
      uint32_t elapsed = OSCommonGetTickCount() - start;
      bound = elapsed >= kStopWaitBoundMs ? 0 : static_cast<int>(kStopWaitBoundMs - elapsed);
    }
    if (!pThread->WaitStopped(bound)) return -2;
  }
  return 0;
}

// Threads first (each already out of its loop, or never started), then the
// socket (every client disconnected, file and directory removed), then the
// serial link. Any of them may be missing after a failed start.
void DMessageServer::DestroyRelay() {
  delete m_pConnectionThread;
  m_pConnectionThread = nullptr;
  delete m_pReadThread;
  m_pReadThread = nullptr;
  delete m_pWriteThread;
  m_pWriteThread = nullptr;
  if (m_pServerPipe != nullptr) {
    m_pServerPipe->Close();
    delete m_pServerPipe;
    m_pServerPipe = nullptr;
  }
  if (m_pSerialInterface != nullptr) {
    m_pSerialInterface->Close();
    delete m_pSerialInterface;
    m_pSerialInterface = nullptr;
  }
}

// A pause of the reset (before a rebuild, between tries); a StopServer cuts
// it short.
void DMessageServer::ResetPause(uint32_t ms) {
  uint32_t start = OSCommonGetTickCount();
  for (;;) {
    uint32_t elapsed = OSCommonGetTickCount() - start;
    if (elapsed >= ms || m_bStopRequested) return;
    m_stopEvent.Wait(static_cast<int>(ms - elapsed));
  }
}

void DMessageServer::WaitForResetThreads() {
  while (m_resetThreads.load() != 0) OSCommonSleep(10);
}

CMessageServerResetThread::CMessageServerResetThread(DMessageServer* pMessageServer)
    : m_pMessageServer(pMessageServer) {
  if (pMessageServer == nullptr) TRACE_ERROR(MESSAGE_SERVER, "pMessageServer == NULL!!\n");
}

// Runs once and deletes itself; nobody else uses the object after Start().
int CMessageServerResetThread::run() {
  int result = -1;
  DMessageServer* pServer = m_pMessageServer;
  if (pServer == nullptr) {
    TRACE_ERROR(MESSAGE_SERVER, "m_pMessageServer == NULL!!\n");
  } else {
    result = pServer->ResetServer();
    --pServer->m_resetThreads;  // from here on the server may be gone
  }
  delete this;  // Start() does not touch the object once the thread runs
  return result;
}
