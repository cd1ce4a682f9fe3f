// A stand-in for the library and for host power, so the event thread can be
// driven without a service or a card: an interface table whose slots record
// what the thread asked and answer what the test set up.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "kelevent.h"

namespace fake {

struct PollAnswer {
  int rc;            // what spcmpObjectName returns
  int status;        // the card's status byte
  std::string data;  // copied as received: no terminating zero unless included
};

struct State {
  // Host as the library reports it, and the result codes of each call.
  std::string hostName = "host-a";
  std::string osName = "Fake Linux 1";
  int osType = 3;
  int getHostRc = 0, getOsNameRc = 0, getOsTypeRc = 0;
  int setHostRc = 0, setOsNameRc = 0, setOsTypeRc = 0;
  // How long each push takes (a card that is slow to take it), and for each
  // push whether the event thread had gone without a beat for longer than
  // stallLimitMs when it began.
  int setDelayMs = 0;
  unsigned stallLimitMs = 150;
  std::vector<bool> stalledAtSet;
  int initRc = 0;
  // Power commands: their results and how often each ran.
  int shutdownRc = 0, restartRc = 0;
  int shutdowns = 0, restarts = 0;
  // Every library call in order, e.g. "getHostname", "setHostname host-a".
  std::vector<std::string> calls;
  // Event polls: the answers to give (heartbeat when none is queued), and
  // what each poll sent.
  std::deque<PollAnswer> answers;
  std::vector<std::string> pollCommands;
  std::vector<long long> pollTimesMs;
  int uninits = 0;
};

// The state is shared with the thread under test: change it under Lock()
// once a thread runs.
State& S();
std::mutex& Lock();
void Reset();                 // fresh state; installs the fake hooks and clears the globals
void RestoreHooks();          // the real library and power commands again
std::vector<std::string> Calls();
int PollCount();
const vidozeInterface* Table();

}  // namespace fake
