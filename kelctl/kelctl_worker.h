// One of the fan-out's long-lived worker processes: it takes card after
// card (an index into the list) over a socket pair, runs each with its
// standard output and error kept in memory, and sends back the card's exit
// status and both texts. Processes rather than threads: the library keeps
// its session (record, SID, login state) per process, and a worker stuck
// in a card's call must be ended at once by its PID and replaced, which no
// thread can be.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// What a worker does with card number `index`: kelctl's exit status.
using KelctlCardJob = std::function<int(size_t index)>;

struct KelctlCardResult {
  size_t index = 0;
  int status = 0;
  long long cpuUs = 0;  // the worker's processor time for the card
  std::string out;
  std::string err;
};

// The parent's side of one worker.
struct KelctlWorker {
  pid_t pid = -1;
  int fd = -1;               // the parent's end of the socket pair, non-blocking
  long long card = -1;       // the card it runs now; -1: idle
  long long deadlineMs = 0;  // when that card's time is up; 0: never
  long long givenUs = 0;     // when it was given that card
  std::string inbox;         // a result not yet read whole
};

// Starts a worker that runs `job` for every card it is given. `others` are
// the parent's ends of the other workers, which the new one closes. False
// with *why (the system's reason) when no descriptor or process is left.
bool KelctlWorkerStart(const KelctlCardJob& job, const std::vector<int>& others,
                       KelctlWorker* worker, std::string* why);

// Hands card `index` to an idle worker; false when the worker is gone.
bool KelctlWorkerGive(KelctlWorker* worker, size_t index);

// Reads what the worker sent: 1 with *result when a card's result is
// complete, 0 when more is to come, -1 when the worker is gone.
int KelctlWorkerRead(KelctlWorker* worker, KelctlCardResult* result);

// Ends the worker: an idle one is let go (it ends when its socket
// closes), a busy or `stuck` one is killed; either way it is reaped.
// Returns its wait status.
int KelctlWorkerEnd(KelctlWorker* worker, bool stuck);
