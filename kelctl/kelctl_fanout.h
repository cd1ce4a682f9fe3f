// kelctl over many cards at once (the lists: kelctl_hostlist.h). A pool of
// worker processes (kelctl_worker.h) takes card after card; each card starts
// with the library's session forgotten, so it shares nothing with the card
// the worker ran before, and a card that hangs or crashes costs only its
// worker, which is replaced.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct KelctlFanOutOptions {
  int fanout = 16;        // cards at once
  bool collapse = false;  // -C: cards with identical results share one folded block
  bool json = false;      // output lines are JSON objects: passed on unprefixed
  int timeoutSeconds = 0;  // --timeout: each card's bound; 0: none
  std::vector<int> cardTimeouts;  // when cards have bounds of their own: each card's
  bool progress = true;    // a status line on a terminal (not with -q)
  int retries = 0;         // --retries: more attempts at a card that failed for a passing reason
  // With a time-out: what a card that ran out of time adds to its standard
  // output (its JSON object), "" for nothing.
  std::function<std::string(size_t card)> timedOutOutput;
  int TimeoutOf(size_t card) const {
    return card < cardTimeouts.size() ? cardTimeouts[card] : timeoutSeconds;
  }
};

// Runs `runOne(card)` (kelctl's exit status) for every host in the workers,
// at most options.fanout at a time and as many as the descriptor limit
// allows. Prints each card's standard output and error, line by line
// prefixed with its name, in the order of `hosts`. A card still running at
// its time-out has its worker ended and exits 1; so does a card no worker
// could be started for, with the reason. Returns the worst exit status.
int KelctlFanOut(const std::vector<std::string>& hosts, const KelctlFanOutOptions& options,
                 const std::function<int(size_t card)>& runOne);
