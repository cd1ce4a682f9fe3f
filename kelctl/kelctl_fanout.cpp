#include "kelctl_fanout.h"

#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

#include "kelctl_deadline.h"
#include "kelctl_fanout_output.h"
#include "kelctl_fleet_progress.h"
#include "kelctl_pool_growth.h"
#include "kelctl_pool_size.h"
#include "kelctl_report.h"
#include "kelctl_worker.h"

namespace {

const int kExitLibrary = 1;

// One fan-out run: the cards, the workers and what is done.
struct Run {
  Run(const std::vector<std::string>& hostList, const KelctlFanOutOptions& given, size_t slots)
      : hosts(hostList), options(given), workers(slots),
        growth(slots, (int)sysconf(_SC_NPROCESSORS_ONLN)),
        output(hostList, given.collapse, given.json), progress(hostList.size(), given.progress) {}

  const std::vector<std::string>& hosts;
  const KelctlFanOutOptions& options;
  KelctlCardJob job;
  // Sized once: epoll keeps a pointer to each slot. A slot with pid -1
  // holds no worker.
  std::vector<KelctlWorker> workers;
  KelctlPoolGrowth growth;  // how many of the slots may hold a worker now
  long long lookAtMs = 0;   // when the pool is next looked at
  int epoll = -1;  // the workers' sockets
  size_t next = 0;                    // the first card not yet handed out
  KelctlFanOutOutput output;
  KelctlFleetProgress progress;

  // Card `index` is done: off the status line, onto the output.
  void Finished(size_t index, int status, std::string out, std::string err) {
    progress.Erase();
    progress.Done(status != 0);
    output.Add(index, status, std::move(out), std::move(err));
  }
};

// What a new worker closes of kelctl's: the other workers' sockets and
// the epoll set.
std::vector<int> ParentDescriptors(const Run& run) {
  std::vector<int> fds = {run.epoll};
  for (const KelctlWorker& w : run.workers) {
    if (w.pid > 0) fds.push_back(w.fd);
  }
  return fds;
}

// A worker for an empty slot; its socket watched from now on.
void Start(Run* run, KelctlWorker* w, std::string* why) {
  if (!KelctlWorkerStart(run->job, ParentDescriptors(*run), w, why)) return;
  epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.ptr = w;
  if (epoll_ctl(run->epoll, EPOLL_CTL_ADD, w->fd, &ev) != 0) {
    *why = std::string("cannot watch a worker: ") + strerror(errno);
    KelctlWorkerEnd(w, true);
  }
}

// A card that never ran or never finished: its lines as the card would
// have written them.
void Fail(Run* run, size_t card, const std::string& err, const std::string& out = "") {
  run->Finished(card, kExitLibrary, out, err);
}

// Fills the empty slots with workers and gives every idle one a card. A
// worker that cannot be started leaves its slot empty while others run; with
// none running at all, the next card fails with the reason and the rest go on.
void HandOut(Run* run) {
  std::string why;
  bool any = false;
  for (size_t i = 0; i < run->workers.size(); ++i) {
    KelctlWorker& w = run->workers[i];
    bool allowed = i < run->growth.Allowed();
    if (w.pid < 0 && allowed && run->next < run->hosts.size()) Start(run, &w, &why);
    if (w.pid < 0) continue;
    any = true;
    if (w.card >= 0 || run->next >= run->hosts.size()) continue;
    if (!KelctlWorkerGive(&w, run->next)) {
      KelctlWorkerEnd(&w, true);
      continue;
    }
    w.card = (long long)run->next++;
    w.givenUs = KelctlNowUs();
    int seconds = run->options.TimeoutOf((size_t)w.card);
    w.deadlineMs = seconds > 0 ? w.givenUs / 1000 + seconds * 1000LL : 0;
  }
  if (run->workers.empty()) why = "the descriptor limit leaves no room for a worker";
  if (!any && run->next < run->hosts.size()) {
    Fail(run, run->next++, "kelctl: cannot start this card: " + why + "\n");
  }
}

// Cards wait and every worker the pool may hold is busy.
bool ShortOfWorkers(const Run& run) {
  if (run.next >= run.hosts.size()) return false;
  for (size_t i = 0; i < run.growth.Allowed() && i < run.workers.size(); ++i) {
    if (run.workers[i].pid < 0 || run.workers[i].card < 0) return false;
  }
  return true;
}

// How long the card handed out last has been out, in microseconds.
long long YoungestUs(const Run& run, long long nowUs) {
  long long youngest = -1;
  for (const KelctlWorker& w : run.workers) {
    if (w.pid > 0 && w.card >= 0 && (youngest < 0 || nowUs - w.givenUs < youngest)) {
      youngest = nowUs - w.givenUs;
    }
  }
  return youngest > 0 ? youngest : 0;
}

// Looks at the pool while it is short of workers; may let it grow.
void Look(Run* run) {
  long long nowUs = KelctlNowUs();
  if (nowUs / 1000 < run->lookAtMs) return;
  run->growth.Look(ShortOfWorkers(*run), YoungestUs(*run, nowUs));
  run->lookAtMs = nowUs / 1000 + KelctlPoolGrowth::kLookEveryMs;
}

// How long poll may sleep: until the nearest card's deadline or the next
// look at a pool that is short of workers, or -1.
int NextWait(const Run& run) {
  long long now = KelctlNowMs();
  long long wait = -1;
  if (run.growth.Allowed() < run.workers.size() && ShortOfWorkers(run)) {
    wait = run.lookAtMs > now ? run.lookAtMs - now : 0;
  }
  for (const KelctlWorker& w : run.workers) {
    if (w.pid < 0 || w.card < 0 || w.deadlineMs == 0) continue;
    long long left = w.deadlineMs > now ? w.deadlineMs - now : 0;
    if (wait < 0 || left < wait) wait = left;
  }
  return wait > INT_MAX ? INT_MAX : (int)wait;
}

std::string HowItEnded(int status) {
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// Takes the worker's result, or notes the card it ran when it is gone.
void Collect(Run* run, KelctlWorker* w) {
  KelctlCardResult result;
  int got = KelctlWorkerRead(w, &result);
  if (got > 0) {
    run->growth.Finished(KelctlNowUs() - w->givenUs, result.cpuUs);
    w->card = -1;
    w->deadlineMs = 0;
    run->Finished(result.index, result.status, std::move(result.out), std::move(result.err));
    return;
  }
  if (got == 0) return;
  long long card = w->card;
  std::string how = HowItEnded(KelctlWorkerEnd(w, true));
  if (card >= 0) Fail(run, (size_t)card, "kelctl: the process running this card ended (" + how + ")\n");
}

// Ends the workers whose card has run out of time; the card reports it.
void EndLate(Run* run) {
  long long now = KelctlNowMs();
  for (KelctlWorker& w : run->workers) {
    if (w.pid < 0 || w.card < 0 || w.deadlineMs == 0 || now < w.deadlineMs) continue;
    size_t card = (size_t)w.card;
    KelctlWorkerEnd(&w, true);
    const KelctlFanOutOptions& o = run->options;
    Fail(run, card, KelctlTimedOutText(o.TimeoutOf(card)),
         o.timedOutOutput ? o.timedOutOutput(card) : "");
  }
}

// Sleeps until a worker writes or ends, or a deadline comes.
void Wait(Run* run) {
  if (ParentDescriptors(*run).size() == 1) return;  // no worker to wait for
  epoll_event events[64];
  int wait = NextWait(*run), redraw = run->progress.Tick();
  if (wait < 0 || (redraw >= 0 && redraw < wait)) wait = redraw;
  int n = epoll_wait(run->epoll, events, 64, wait);
  for (int i = 0; i < n; ++i) {
    KelctlWorker* w = (KelctlWorker*)events[i].data.ptr;
    if (w->pid > 0) Collect(run, w);
  }
  EndLate(run);
}

void EndAll(Run* run) {
  // Let all go first, so they end together; then reap each.
  for (KelctlWorker& w : run->workers) {
    if (w.pid > 0 && w.fd >= 0) {
      close(w.fd);
      w.fd = -1;
    }
  }
  for (KelctlWorker& w : run->workers) {
    if (w.pid > 0) KelctlWorkerEnd(&w, false);
  }
}

}  // namespace

int KelctlFanOut(const std::vector<std::string>& hosts, const KelctlFanOutOptions& options,
                 const std::function<int(size_t card)>& runOne) {
  size_t wanted = options.fanout > 0 ? (size_t)options.fanout : 1;
  Run run(hosts, options, KelctlPoolSize(wanted < hosts.size() ? wanted : hosts.size()));
  run.job = [&](size_t index) {
    KelctlForgetRun();  // nothing of the worker's previous card reaches this one
    return runOne(index);
  };
  run.epoll = epoll_create1(EPOLL_CLOEXEC);
  if (run.epoll < 0) run.workers.clear();
  while (!run.output.AllDone()) {
    HandOut(&run);
    Wait(&run);
    Look(&run);
  }
  EndAll(&run);
  if (run.epoll >= 0) close(run.epoll);
  run.progress.Erase();
  return run.output.Finish();
}
