/*
 * Runs one kelctl command against many cards in parallel. KelctlExpandHosts turns a spec (a comma
 * list or an @file whose items may hold a numeric range) into host names. KelctlFanOut then forks
 * up to options.fanout children at a time, each running runOne for one host with its stdout and
 * stderr piped back. Collect polls those pipes, ends children past their deadline and reaps
 * finished ones. Results are printed in list order with a host prefix on each line, or, with
 * collapse, grouped by identical status and output after all cards finish; the return value is the
 * highest exit status seen.
 */
#include "kelctl_fanout.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <map>

#include "kelctl_deadline.h"
#include "kelctl_visible.h"

namespace {

const int kExitLibrary = 1;

// Returns an empty string for all-whitespace text; otherwise it strips spaces, tabs, CR and LF at
// both ends.
std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// "name[01-03]x" into name01x name02x name03x; the width of the first bound
// keeps its leading zeros. A name without brackets stands for itself.
bool ExpandRange(const std::string& item, std::vector<std::string>* out, std::string* why) {
  // Only the first bracket is expanded here, and the recursive call expands any later ones, so
  // "a[1-2]b[1-2]" gives a1b1 a1b2 a2b1 a2b2.
  size_t open = item.find('[');
  if (open == std::string::npos) {
    out->push_back(item);
    return true;
  }
  size_t close = item.find(']', open);
  size_t dash = item.find('-', open);
  if (close == std::string::npos || dash == std::string::npos || dash > close) {
    *why = "bad range in " + item + " (name[FIRST-LAST])";
    return false;
  }
  std::string first = item.substr(open + 1, dash - open - 1);
  std::string last = item.substr(dash + 1, close - dash - 1);
  char* end1 = nullptr;
  char* end2 = nullptr;
  long from = strtol(first.c_str(), &end1, 10);
  long to = strtol(last.c_str(), &end2, 10);
  // Both bounds must parse fully as decimal numbers, with from at least 0, to not below from, and
  // at most 65536 names per range.
  if (first.empty() || last.empty() || *end1 != '\0' || *end2 != '\0' || from < 0 || to < from ||
      to - from > 65535) {
    *why = "bad range in " + item + " (name[FIRST-LAST])";
    return false;
  }
  for (long n = from; n <= to; ++n) {
    char number[32];
    // Zero-padded to the width of FIRST as written, e.g. [08-11] gives 08 09 10 11 while [8-11]
    // gives 8 9 10 11.
    snprintf(number, sizeof(number), "%0*ld", (int)first.size(), n);
    if (!ExpandRange(item.substr(0, open) + number + item.substr(close + 1), out, why)) return false;
  }
  return true;
}

// One card's child: its pid, pipes and what it wrote.
struct Child {
  pid_t pid = -1;
  // Read ends of the child's stdout and stderr pipes; each is -1 once closed by Drain or
  // CloseBoth.
  int out = -1;
  int err = -1;
  std::string outText;
  std::string errText;
  int status = -1;  // its exit status, once ended
  long long deadlineMs = 0;  // when it is ended; 0: never
};

void Drain(int* fd, std::string* text) {
  char block[4096];
  // One read per poll wake-up. End of file or a hard error closes the descriptor and sets it to
  // -1, while EINTR and EAGAIN leave it open for the next poll.
  ssize_t n = read(*fd, block, sizeof(block));
  if (n > 0) {
    text->append(block, (size_t)n);
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    close(*fd);
    *fd = -1;
  }
}

bool Start(const std::string& host, const std::function<int(const std::string&)>& runOne,
           int timeoutSeconds, Child* child) {
  int out[2], err[2];
  if (pipe(out) != 0) return false;
  if (pipe(err) != 0) {
    close(out[0]);
    close(out[1]);
    return false;
  }
  // Flushing before fork keeps buffered parent output from being written a second time by the
  // child.
  fflush(stdout);
  fflush(stderr);
  child->pid = fork();
  // In the child, the pipes replace stdout and stderr, and runOne's return becomes the process's
  // exit status through _exit after an explicit flush.
  if (child->pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    int rc = runOne(host);
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
  }
  close(out[1]);
  close(err[1]);
  // The deadline is taken from the parent's clock right after fork; a timeout of 0 or less means
  // no deadline.
  if (timeoutSeconds > 0) child->deadlineMs = KelctlNowMs() + timeoutSeconds * 1000LL;
  child->out = out[0];
  child->err = err[0];
  // A failed fork still returns true: the record gets a finished status and a message, so it is
  // printed like any other result.
  if (child->pid < 0) {
    close(child->out);
    close(child->err);
    child->out = child->err = -1;
    child->errText = "kelctl: cannot start a process for this card\n";
    child->status = kExitLibrary;
  }
  return true;
}

// How long poll may sleep: until the nearest deadline, and in short steps
// while a child with a deadline has closed its pipes but not yet ended.
int NextWait(const std::vector<Child*>& running) {
  long long now = KelctlNowMs();
  long long wait = -1;
  for (const Child* c : running) {
    if (c->deadlineMs == 0) continue;
    long long left = c->deadlineMs > now ? c->deadlineMs - now : 0;
    // A child with both pipes closed but not yet reaped is rechecked at least every 100 ms,
    // because Reap does not block on it while it has a deadline.
    if (c->out < 0 && c->err < 0 && left > 100) left = 100;
    if (wait < 0 || left < wait) wait = left;
  }
  // A result of -1, meaning no deadlines, makes poll wait indefinitely for pipe activity.
  return wait > INT_MAX ? INT_MAX : (int)wait;
}

void CloseBoth(Child* c) {
  if (c->out >= 0) close(c->out);
  if (c->err >= 0) close(c->err);
  c->out = c->err = -1;
}

// Reaps a child whose pipes are closed; false while one with a deadline
// still runs (it is not waited for without a bound).
bool Reap(Child* c) {
  int status = 0;
  pid_t done;
  // Without a deadline waitpid blocks until the child ends; with one, WNOHANG returns 0 while the
  // child runs, so Collect can still end it at the deadline.
  while ((done = waitpid(c->pid, &status, c->deadlineMs > 0 ? WNOHANG : 0)) < 0 &&
         errno == EINTR) {
  }
  if (done == 0) return false;
  // Death by a signal or a failed waitpid counts as a library failure, exit 1.
  c->status = done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : kExitLibrary;
  return true;
}

// Collects output until every running child has closed both pipes, then
// reaps them; ends those past their deadline.
void Collect(std::vector<Child*>& running, const KelctlFanOutOptions& options,
             const std::vector<std::string>& hosts, const std::vector<Child>& children) {
  std::vector<pollfd> fds;
  std::vector<std::pair<int*, std::string*>> targets;
  for (Child* c : running) {
    if (c->out >= 0) {
      fds.push_back({c->out, POLLIN, 0});
      targets.push_back({&c->out, &c->outText});
    }
    if (c->err >= 0) {
      fds.push_back({c->err, POLLIN, 0});
      targets.push_back({&c->err, &c->errText});
    }
  }
  int wait = NextWait(running);
  // poll is skipped only when there are no pipes and no deadline; an empty set with a deadline
  // simply sleeps until then.
  if ((!fds.empty() || wait >= 0) && poll(fds.data(), fds.size(), wait) > 0) {
    for (size_t i = 0; i < fds.size(); ++i) {
      // Any revents, including POLLHUP, triggers a read, which is how a closed pipe is noticed.
      if (fds[i].revents != 0) Drain(targets[i].first, targets[i].second);
    }
  }
  for (auto it = running.begin(); it != running.end();) {
    Child* c = *it;
    // An expired child is ended and recorded with whatever it wrote so far, followed by the
    // timeout text, and is removed from running.
    if (c->deadlineMs > 0 && KelctlNowMs() >= c->deadlineMs) {
      KelctlEndChild(c->pid);
      CloseBoth(c);
      for (std::string* text : {&c->outText, &c->errText}) {
        if (!text->empty() && text->back() != '\n') *text += '\n';
      }
      // The host is found from the child's position in children, which is parallel to hosts.
      if (options.timedOutOutput) c->outText += options.timedOutOutput(hosts[c - children.data()]);
      c->errText += KelctlTimedOutText(options.timeoutSeconds);
      c->status = kExitLibrary;
      it = running.erase(it);
    } else if (c->out < 0 && c->err < 0 && Reap(c)) {
      it = running.erase(it);
    } else {
      ++it;
    }
  }
}

void PrintPrefixed(FILE* stream, const std::string& names, const std::string& text, bool json) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (json) {
      fprintf(stream, "%s\n", line.c_str());
    } else {
      // Always shown escaped: a card's "\r" would otherwise overwrite the
      // name before it, or a line of another card.
      fprintf(stream, "%s: %s\n", names.c_str(), KelctlVisible(line).c_str());
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
}

}  // namespace

bool KelctlIsHostList(const std::string& spec) {
  return spec.find(',') != std::string::npos || spec.find('[') != std::string::npos ||
         (!spec.empty() && spec[0] == '@');
}

bool KelctlExpandHosts(const std::string& spec, std::vector<std::string>* hosts,
                       std::string* why) {
  std::vector<std::string> items;
  if (!spec.empty() && spec[0] == '@') {
    std::ifstream file(spec.substr(1));
    if (!file) {
      *why = "cannot read the card list " + spec.substr(1);
      return false;
    }
    for (std::string line; std::getline(file, line);) {
      line = Trim(line.substr(0, line.find('#')));
      if (!line.empty()) items.push_back(line);
    }
  } else {
    size_t at = 0;
    for (;;) {
      // Commas inside a range's brackets do not split the list.
      size_t comma = spec.find(',', at);
      items.push_back(Trim(spec.substr(at, comma == std::string::npos ? std::string::npos
                                                                       : comma - at)));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  }
  for (const std::string& item : items) {
    if (item.empty()) {
      *why = "an empty name in the card list";
      return false;
    }
    if (!ExpandRange(item, hosts, why)) return false;
  }
  if (hosts->empty()) {
    *why = "no cards in the list";
    return false;
  }
  return true;
}

int KelctlFanOut(const std::vector<std::string>& hosts, const KelctlFanOutOptions& options,
                 const std::function<int(const std::string&)>& runOne) {
  std::vector<Child> children(hosts.size());
  std::vector<Child*> running;
  size_t next = 0;
  size_t printed = 0;
  // Identical results of several cards, in order of their first card.
  std::map<std::string, std::vector<size_t>> groups;
  std::vector<std::string> groupOrder;
  int worst = 0;
  // Each pass starts children up to the fan-out limit, waits once for activity, and then prints
  // the results that are ready.
  while (printed < hosts.size()) {
    while (next < hosts.size() && (int)running.size() < options.fanout) {
      Child* c = &children[next];
      Start(hosts[next++], runOne, options.timeoutSeconds, c);
      // A child whose fork failed is not added to running, but it already has a status, so it is
      // still printed in turn.
      if (c->pid > 0) running.push_back(c);
    }
    if (!running.empty()) Collect(running, options, hosts, children);
    // Results go out in the list's order as soon as all before them are in.
    for (; printed < next && children[printed].status >= 0; ++printed) {
      const Child& c = children[printed];
      if (c.status > worst) worst = c.status;
      if (options.collapse) {
        // The key joins status, stdout and stderr with NUL separators, so only cards with
        // identical results share a group.
        std::string key = std::to_string(c.status) + '\0' + c.outText + '\0' + c.errText;
        if (groups[key].empty()) groupOrder.push_back(key);
        groups[key].push_back(printed);
        continue;
      }
      PrintPrefixed(stdout, hosts[printed], c.outText, options.json);
      // stdout is flushed before stderr is written, so a card's output comes before its errors
      // when both go to one terminal.
      fflush(stdout);
      PrintPrefixed(stderr, hosts[printed], c.errText, false);
    }
  }
  for (const std::string& key : groupOrder) {
    std::string names;
    for (size_t i : groups[key]) names += (names.empty() ? "" : ",") + hosts[i];
    const Child& c = children[groups[key][0]];
    // Each group prints once, prefixed with its hosts joined by commas, e.g. "a1,a3: ...".
    PrintPrefixed(stdout, names, c.outText, options.json);
    fflush(stdout);
    PrintPrefixed(stderr, names, c.errText, false);
  }
  return worst;
}
