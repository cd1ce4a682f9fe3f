/*
 * Builds a table of library entry points whose slots log each call into one shared State under one
 * mutex and answer with whatever the test placed there. Poll answers come from a queue and fall
 * back to a heartbeat. Pushes can be slowed, and each one notes whether the event thread counted
 * as stalled when it began. Reset wipes the state, installs hooks whose interface lookup hands out
 * this table, and clears the event code's globals; RestoreHooks puts the real library and power
 * functions back.
 */
#include "fake_kel.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "proc_util.h"
#include "reset_hold.h"
#include "service_health.h"

namespace fake {

static State g_state;
static std::mutex g_lock;

State& S() { return g_state; }
std::mutex& Lock() { return g_lock; }

// Takes g_lock itself, so it must be called while the lock is not held, because std::mutex is not
// recursive.
static void Record(const std::string& call) {
  std::lock_guard<std::mutex> l(g_lock);
  S().calls.push_back(call);
}

static int Init() {
  // Runs before this function's own lock for that reason; locking first would deadlock.
  Record("init");
  std::lock_guard<std::mutex> l(g_lock);
  return S().initRc;
}

static int Uninit() {
  std::lock_guard<std::mutex> l(g_lock);
  S().uninits++;
  return 0;
}

static int ObjectName(int ntvType, char* command, char* response, int responseSize, int* status) {
  std::lock_guard<std::mutex> l(g_lock);
  // Each poll is logged as "type command size": ntvType 3, command "x" and responseSize 512 give
  // "3 x 512".
  S().pollCommands.push_back(std::to_string(ntvType) + " " + command + " " + std::to_string(responseSize));
  S().pollTimesMs.push_back(kt::NowMs());
  S().calls.push_back("poll");
  // Used with rc 0 and status 0 when the test queued nothing.
  PollAnswer a{0, 0, "EVENT=\"heartbeat\";"};
  if (!S().answers.empty()) {
    a = S().answers.front();
    S().answers.pop_front();
  }
  // Exactly data.size() bytes are copied, with no terminator beyond what data holds.
  memcpy(response, a.data.data(), a.data.size());
  *status = a.status;
  return a.rc;
}

// A push: recorded, then as slow as the test asked; returns *rc.
static int Push(const std::string& call, const int State::*rc) {
  Record(call);
  int delayMs;
  {
    std::lock_guard<std::mutex> l(g_lock);
    // The health check is asked with the test's stall limit before any delay, so the entry tells
    // whether the thread was already silent when the push began.
    S().stalledAtSet.push_back(HealthStalledThread(~0u, S().stallLimitMs) == HEALTH_THREAD_EVENT);
    delayMs = S().setDelayMs;
  }
  // Sleeps with the lock released, so the test and other slots can read and change the state
  // during a slow push.
  if (delayMs > 0) usleep((useconds_t)delayMs * 1000);
  std::lock_guard<std::mutex> l(g_lock);
  // The code is read after the delay, so a value the test changes mid-push takes effect.
  return S().*rc;
}

static int SetHostname(int ntvType, char* name) {
  return Push("setHostname " + std::string(name) + " ntv" + std::to_string(ntvType), &State::setHostRc);
}

static int SetOsName(int ntvType, char* name) {
  return Push("setOsName " + std::string(name) + " ntv" + std::to_string(ntvType), &State::setOsNameRc);
}

static int SetOsType(int ntvType, int type) {
  return Push("setOsType " + std::to_string(type) + " ntv" + std::to_string(ntvType), &State::setOsTypeRc);
}

static int GetHostname(char* name) {
  Record("getHostname");
  std::lock_guard<std::mutex> l(g_lock);
  strcpy(name, S().hostName.c_str());
  return S().getHostRc;
}

static int GetOsName(char* name) {
  Record("getOsName");
  std::lock_guard<std::mutex> l(g_lock);
  strcpy(name, S().osName.c_str());
  return S().getOsNameRc;
}

static int GetOsType(int* type) {
  Record("getOsType");
  std::lock_guard<std::mutex> l(g_lock);
  *type = S().osType;
  return S().getOsTypeRc;
}

static vidozeInterface MakeTable() {
  vidozeInterface t;
  // Zeroing first leaves every slot not assigned below as null.
  memset(&t, 0, sizeof t);
  t.vidozeInit = Init;
  t.vidozeUninit = Uninit;
  t.spcmpObjectName = ObjectName;
  t.zovaSetHostnameOnKel = SetHostname;
  t.zovaSetOsNameOnKel = SetOsName;
  t.zovaSetOsTypeOnKel = SetOsType;
  t.zovaGetOsHostname = GetHostname;
  t.zovaGetOsName = GetOsName;
  t.zovaGetOsType = GetOsType;
  return t;
}

static const vidozeInterface g_table = MakeTable();

const vidozeInterface* Table() { return &g_table; }

// Only the matching signature gets the table; any other gets nullptr.
static const vidozeInterface* GetInterface(uint32_t signature) {
  return signature == VIDOZE_USER_SIGNATURE ? &g_table : nullptr;
}

static int Shutdown() {
  std::lock_guard<std::mutex> l(g_lock);
  S().shutdowns++;
  return S().shutdownRc;
}

static int Restart() {
  std::lock_guard<std::mutex> l(g_lock);
  S().restarts++;
  return S().restartRc;
}

void Reset() {
  {
    std::lock_guard<std::mutex> l(g_lock);
    // A fresh State restores every default and empties the logs and the answer queue.
    g_state = State();
  }
  gEventHooks = {GetInterface, Shutdown, Restart};
  pVidoze = nullptr;
  // Writing zero to the first byte makes each of these strings read as empty.
  zova_msg[0] = gPrevHostName[0] = gPrevOsName[0] = 0;
  gPrevOsType = 0;
  bKelResetInProgress = 0;
}

void RestoreHooks() { gEventHooks = {vidozeGetInterface, OSCommonShutdownSystem, OSCommonRestartSystem}; }

std::vector<std::string> Calls() {
  std::lock_guard<std::mutex> l(g_lock);
  return S().calls;
}

int PollCount() {
  std::lock_guard<std::mutex> l(g_lock);
  return (int)S().pollCommands.size();
}

}  // namespace fake
