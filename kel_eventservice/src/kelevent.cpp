#include "kelevent.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "reset_hold.h"
#include "service_health.h"

#define EVENT_COMMAND_SIZE 256
#define EVENT_RESPONSE_SIZE 4096
#define EVENT_PAIR_SIZE 64
#define EVENT_NTV_TYPE 3

// Pacing of the poll loop and the hold during a controller reset.
#define EVENT_PAUSE_AFTER_ANSWER_MS 1000
#define EVENT_PAUSE_AFTER_FAILURE_MS 45000
#define EVENT_RESET_HOLD_MS 45000

EventThreadHooks gEventHooks = {vidozeGetInterface, OSCommonShutdownSystem, OSCommonRestartSystem};

const vidozeInterface* pVidoze = nullptr;
char zova_msg[512];
char gPrevHostName[512];
char gPrevOsName[512];
int gPrevOsType = 0;

CEventThread::CEventThread() : m_bStopping(0), m_pollTimeout(30) {}

CEventThread::~CEventThread() {}

int CEventThread::Start() {
  m_bStopping = 0;
  m_wake.Wait(0);  // forget a wake-up left from an earlier run
  return OSCommonThread::Start();
}

void CEventThread::WakeForStop() {
  m_bStopping = 1;
  m_wake.Set();
}

void CEventThread::WarnNotRunning() {
  TRACE_WARN(EVENT_THREAD, "%s - The KEL Event thread is not running\n", "CEventThread::stop");
}

// In slices, beating between them: a pause (up to the 45 s of a hold) is
// progress, not a stall.
void CEventThread::Pause(int ms) {
  uint32_t start = OSCommonGetTickCount();
  for (;;) {
    HealthBeat(HEALTH_THREAD_EVENT);
    uint32_t elapsed = OSCommonGetTickCount() - start;
    if (elapsed >= (uint32_t)ms) return;
    int slice = (int)((uint32_t)ms - elapsed);
    if (slice > HealthIdleSliceMs()) slice = HealthIdleSliceMs();
    // Only Stop() sets the wake-up; once it has, keep it set so that every
    // later pause of this run returns at once as well.
    if (m_wake.Wait(slice)) {
      m_wake.Set();
      return;
    }
  }
}

// Ends a run() whose set-up failed.
int CEventThread::SetupFailed(char* command, char* response) {
  free(command);
  free(response);
  SetStopped();
  return -1;
}

int CEventThread::run() {
  // The last poll of a stopping thread fails as the relay goes down
  // (connection closed, no server to reach); those are not errors.
  OSCommonTrace::SetThreadQuietFlag(&m_bStopping);
  pVidoze = nullptr;
  char* command = (char*)malloc(EVENT_COMMAND_SIZE);
  // One spare byte past the room handed to the library stays zero, so the
  // event text always ends inside the buffer, whatever the library copies.
  char* response = (char*)malloc(EVENT_RESPONSE_SIZE + 1);
  if (!command || !response) {
    TRACE_ERROR(EVENT_THREAD, "%s - Failed to allocate message buffers!\n", "CEventThread::run");
    return SetupFailed(command, response);
  }
  pVidoze = gEventHooks.getInterface(VIDOZE_USER_SIGNATURE);
  if (!pVidoze) {
    TRACE_ERROR(EVENT_THREAD, "Failed to get libkel interface!\n");
    return SetupFailed(command, response);
  }
  if (pVidoze->vidozeInit() != 0) {
    TRACE_ERROR(EVENT_THREAD, "Failed to initialize libkel interface!\n");
    return SetupFailed(command, response);
  }

  SetRunning();
  CheckHostInfo();  // as for a "chkhostinfo" event, which the card did not send

  while (m_bRun) {
    HealthBeat(HEALTH_THREAD_EVENT);
    snprintf(command, EVENT_COMMAND_SIZE, "getevents -t%d", m_pollTimeout);
    // The library copies the answer as received and appends nothing. Clearing
    // the buffer first ends the event text right after this answer's data,
    // so bytes of an earlier, longer answer are never parsed.
    memset(response, 0, EVENT_RESPONSE_SIZE + 1);
    int status = 0;
    int rc = pVidoze->spcmpObjectName(EVENT_NTV_TYPE, command, response, EVENT_RESPONSE_SIZE, &status);
    int r = -1;
    // A poll cut short by a stop says nothing about the card.
    if (!m_bStopping) HealthEventPoll(rc == 0, rc == 0 && status == 0);
    if (rc == 0 && status == 0) {
      r = ProcessEvents(response);
      if (r == KEL_EVENT_SHUTDOWN || r == KEL_EVENT_RESTART)
        m_bRun = 0;
      else if (r == KEL_EVENT_RESET)
        r = ProcessKelReset();
    }
    Pause(r == -1 ? EVENT_PAUSE_AFTER_FAILURE_MS : EVENT_PAUSE_AFTER_ANSWER_MS);
  }

  free(command);
  free(response);
  pVidoze->vidozeUninit();
  HealthThreadEnded(HEALTH_THREAD_EVENT);
  OSCommonTrace::SetThreadQuietFlag(nullptr);
  SetStopped();  // last use of the object: the owner may destroy it now
  return 0;
}

int CEventThread::ProcessKelReset() {
  HealthHoldBegin(OSCommonWallClock() + (EVENT_RESET_HOLD_MS + 999) / 1000);
  bKelResetInProgress = 1;
  Pause(EVENT_RESET_HOLD_MS);
  HealthHoldEnd();
  bKelResetInProgress = 0;
  return 0;
}

char* CEventThread::GetNameValuePair(char* text, char* name, int nameSize, char* value, int valueSize) {
  if (!text || !*text || !name || !value || nameSize <= 0 || valueSize <= 0) return nullptr;
  memset(name, 0, nameSize);
  memset(value, 0, valueSize);

  char* eq = strchr(text, '=');
  if (!eq) return nullptr;
  size_t nameLen = (size_t)(eq - text);
  if (nameLen > (size_t)nameSize - 1) return nullptr;
  memcpy(name, text, nameLen);

  char* start = eq + 1;
  char* semi = strchr(start, ';');
  size_t valueLen = semi ? (size_t)(semi - start) : strlen(start);
  if (valueLen > (size_t)valueSize - 1) return nullptr;
  memcpy(value, start, valueLen);

  return semi ? semi + 1 : start + valueLen;
}

int CEventThread::ProcessEvents(char* text) {
  if (!pVidoze) pVidoze = gEventHooks.getInterface(VIDOZE_USER_SIGNATURE);
  int result = 0;
  if (!text || !*text) return 0;

  char name[EVENT_PAIR_SIZE];
  char value[EVENT_PAIR_SIZE];
  char* cursor = text;
  // A push of the host information sends everything that changed: one per
  // answer is enough, however many requests for it the card queued (each
  // push may wait out a card that ignores it).
  bool hostInfoChecked = false;
  while (cursor && *cursor) {
    cursor = GetNameValuePair(cursor, name, sizeof name, value, sizeof value);
    if (!cursor) break;  // a refused pair ends the parse and is not acted on
    if (strcmp(name, "EVENT") != 0) continue;
    HealthEvent(value);

    if (strcmp(value, "\"shutdown\"") == 0) {
      HealthPowerRequested(HEALTH_POWER_SHUTDOWN);
      if (gEventHooks.shutdownSystem() == 0) return KEL_EVENT_SHUTDOWN;
      TRACE_ERROR(EVENT_THREAD, "Failed to initiate system shutdown process\n");
    } else if (strcmp(value, "\"restart\"") == 0) {
      HealthPowerRequested(HEALTH_POWER_RESTART);
      if (gEventHooks.restartSystem() == 0) return KEL_EVENT_RESTART;
      TRACE_ERROR(EVENT_THREAD, "Failed to initiate system restart process\n");
    } else if (strcmp(value, "\"chkhostinfo\"") == 0 && !hostInfoChecked) {
      hostInfoChecked = true;
      result = CheckHostInfo();
    } else if (strcmp(value, "\"quiesce\"") == 0) {
      return KEL_EVENT_RESET;
    }
    // "crstatus", "heartbeat" and anything else: nothing to do.
  }
  return result;
}

static void CopyText(char* dst, const char* src, size_t size) {
  snprintf(dst, size, "%s", src);
}

// Pushes what changed since the last successful push, and says which of
// the fields went.
int CEventThread::CheckHostInfo() {
  char pushed[64] = "";
  int status = PushHostInfo(pushed, sizeof pushed);
  if (pushed[0] != '\0') HealthHostInfoPushed(pushed);
  return status;
}

static void AddField(char* list, size_t size, const char* field) {
  size_t used = strlen(list);
  snprintf(list + used, size - used, "%s%s", used > 0 ? ", " : "", field);
}

// A failing step ends the push; its value is pushed again at the next check.
// Each step may take the library's whole time-out, so the thread beats
// before each: a slow card is not a stuck thread.
int CEventThread::PushHostInfo(char* pushed, size_t size) {
  // Without the table (the library refused the signature and has logged it)
  // there is nothing to check with.
  if (!pVidoze) return VIDOZE_ERR_NOT_INITIALIZED;

  int status = pVidoze->zovaGetOsHostname(zova_msg);
  if (status != 0) {
    TRACE_WARN(EVENT_THREAD, "GetOsHostname() failed\n");
    return status;
  }
  TRACE_DEBUG(EVENT_THREAD, "Before comparing Hostname, %s\n", zova_msg);
  if (strcmp(zova_msg, gPrevHostName) != 0) {
    TRACE_DEBUG(EVENT_THREAD, "Setting Hostname, %s\n", zova_msg);
    HealthBeat(HEALTH_THREAD_EVENT);
    status = pVidoze->zovaSetHostnameOnKel(EVENT_NTV_TYPE, zova_msg);
    if (status != 0) {
      TRACE_WARN(EVENT_THREAD, "SetHostnameOnZova() failed\n");
      return status;
    }
    CopyText(gPrevHostName, zova_msg, sizeof gPrevHostName);
    AddField(pushed, size, "hostname");
  }

  status = pVidoze->zovaGetOsName(zova_msg);
  if (status != 0) {
    TRACE_WARN(EVENT_THREAD, "GetOsName() failed\n");
    return status;
  }
  TRACE_DEBUG(EVENT_THREAD, "Before compaing Osname %s\n", zova_msg);
  if (strcmp(zova_msg, gPrevOsName) != 0) {
    TRACE_DEBUG(EVENT_THREAD, "Setting Osname %s\n", zova_msg);
    HealthBeat(HEALTH_THREAD_EVENT);
    status = pVidoze->zovaSetOsNameOnKel(EVENT_NTV_TYPE, zova_msg);
    if (status != 0) {
      TRACE_WARN(EVENT_THREAD, "SetOsNameOnZova() failed\n");
      return status;
    }
    CopyText(gPrevOsName, zova_msg, sizeof gPrevOsName);
    AddField(pushed, size, "OS name");
  }

  int type = 0;
  status = pVidoze->zovaGetOsType(&type);
  if (status != 0) {
    TRACE_WARN(EVENT_THREAD, "GetOsType() failed\n");
    return status;
  }
  TRACE_DEBUG(EVENT_THREAD, "Before comparing Ostype %d\n", type);
  if (type == gPrevOsType) return status;
  TRACE_DEBUG(EVENT_THREAD, "Setting Ostype %d\n", type);
  HealthBeat(HEALTH_THREAD_EVENT);
  status = pVidoze->zovaSetOsTypeOnKel(EVENT_NTV_TYPE, type);
  if (status != 0) {
    TRACE_WARN(EVENT_THREAD, "SetOsTypeOnZova() failed\n");
    return status;
  }
  gPrevOsType = type;
  AddField(pushed, size, "OS type");
  return status;
}
