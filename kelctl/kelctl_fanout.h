// kelctl over many cards at once (the lists: kelctl_hostlist.h).
// Each card runs in a process of its own (fork per card): the library keeps
// one session per process (session record, msgIDs, login state), so a
// process per card gives every card its own session without sharing any of
// it, and a card that hangs or crashes takes no other down.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct KelctlFanOutOptions {
  int fanout = 16;        // cards at once
  bool collapse = false;  // -C: cards with identical results share one folded block
  bool json = false;      // output lines are JSON objects: passed on unprefixed
  int timeoutSeconds = 0;  // --timeout: each card's bound; 0: none
  // With a time-out: what a card that ran out of time adds to its standard
  // output (its JSON object), "" for nothing.
  std::function<std::string(const std::string& host)> timedOutOutput;
};

// Runs `runOne(host)` (kelctl's exit status) for every host, each in a child
// process, at most options.fanout at a time. Prints each card's standard
// output and error, line by line prefixed with its name, in the order of
// `hosts`. A card still running at its time-out is ended (see
// kelctl_deadline.h) and exits 1. Returns the worst exit status.
int KelctlFanOut(const std::vector<std::string>& hosts, const KelctlFanOutOptions& options,
                 const std::function<int(const std::string&)>& runOne);
