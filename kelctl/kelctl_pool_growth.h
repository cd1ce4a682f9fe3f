// How many workers the fan-out may run at once. It starts at the default
// fan-out and doubles, up to --fanout, while the cards' latency would keep
// at least twice the workers it has busy: cards that answer at the speed of
// this host's processors (cards served from this host, a host that is busy)
// keep it small, since a worker started there costs more than it gains
// (each is a process: a fork and its copied pages), while cards far away
// on the network, which leave the processors idle, bring it up to --fanout
// within a few looks.
#pragma once

#include <stddef.h>

class KelctlPoolGrowth {
 public:
  // How often the pool is looked at while it is short of workers.
  static const long long kLookEveryMs = 50;

  // `most`: what --fanout and the descriptors allow; `processors`: this
  // host's.
  KelctlPoolGrowth(size_t most, int processors);

  size_t Allowed() const { return m_allowed; }

  // A card came back after `latencyUs` on the clock, of which its worker
  // spent `cpuUs` on the processor.
  void Finished(long long latencyUs, long long cpuUs);

  // The pool at a look: `short` when cards wait and every allowed worker is
  // busy, `youngestUs` how long the card given out last has been out.
  void Look(bool shortOfWorkers, long long youngestUs);

 private:
  size_t m_most;
  int m_processors;
  size_t m_allowed;
  long long m_latencyUs = 0;  // of the cards finished since the last look
  long long m_finished = 0;
  long long m_cpuUs = 0;  // of every card finished so far
  long long m_cpuCards = 0;
};
