#include "kelctl_pool_growth.h"

namespace {

const size_t kStartWorkers = 16;  // the default fan-out
// A card's processor time before any has come back: a guess on the small
// side, so that slow cards grow the pool from the first look.
const long long kGuessedCpuUs = 1000;

}  // namespace

KelctlPoolGrowth::KelctlPoolGrowth(size_t most, int processors)
    : m_most(most), m_processors(processors > 0 ? processors : 1),
      m_allowed(most < kStartWorkers ? most : kStartWorkers) {}

void KelctlPoolGrowth::Finished(long long latencyUs, long long cpuUs) {
  m_latencyUs += latencyUs;
  ++m_finished;
  m_cpuUs += cpuUs;
  ++m_cpuCards;
}

void KelctlPoolGrowth::Look(bool shortOfWorkers, long long youngestUs) {
  // With nothing back since the last look, every card out has taken at
  // least as long as the youngest.
  long long latency = m_finished > 0 ? m_latencyUs / m_finished : youngestUs;
  long long cpu = m_cpuCards > 0 ? m_cpuUs / m_cpuCards : kGuessedCpuUs;
  if (cpu < 1) cpu = 1;
  m_latencyUs = 0;
  m_finished = 0;
  if (!shortOfWorkers || m_allowed >= m_most) return;
  // The workers the processors could keep busy while the cards answer.
  long long busy = m_processors * latency / cpu;
  if (busy < 2 * (long long)m_allowed) return;
  m_allowed = 2 * m_allowed < m_most ? 2 * m_allowed : m_most;
}
