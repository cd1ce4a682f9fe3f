// --timeout SECONDS: one bound on the whole of a card's call, whatever the
// command and transport. The card's work runs in a process of its own, so
// at the deadline it can be ended at once by its PID, wherever it waits
// (a login, a handshake, a transfer), and whatever it held open goes with it:
// a fetch's data lives in an unnamed file until the commit, so nothing is
// left on disk.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

// Milliseconds and microseconds on a clock that only goes forward.
long long KelctlNowMs();
long long KelctlNowUs();

// What a card that ran out of time reports on standard error.
std::string KelctlTimedOutText(int seconds);

// Kills a per-card child by its PID and reaps it.
void KelctlEndChild(pid_t pid);

// Runs run() in a child that keeps this process's standard streams, and
// waits for it at most `seconds`. Returns run()'s exit status; at the
// deadline the child is ended, the time-out reported, *timedOut set and 1
// returned.
int KelctlRunWithin(int seconds, const std::function<int()>& run, bool* timedOut);
