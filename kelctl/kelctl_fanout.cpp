#include "kelctl_fanout.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <map>

#include "kelctl_deadline.h"
#include "kelctl_hostlist.h"
#include "kelctl_visible.h"

namespace {

const int kExitLibrary = 1;

// One card's child: its pid, pipes and what it wrote.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  std::string outText;
  std::string errText;
  int status = -1;  // its exit status, once ended
  long long deadlineMs = 0;  // when it is ended; 0: never
};

void Drain(int* fd, std::string* text) {
  char block[4096];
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
  fflush(stdout);
  fflush(stderr);
  child->pid = fork();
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
  if (timeoutSeconds > 0) child->deadlineMs = KelctlNowMs() + timeoutSeconds * 1000LL;
  child->out = out[0];
  child->err = err[0];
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
    if (c->out < 0 && c->err < 0 && left > 100) left = 100;
    if (wait < 0 || left < wait) wait = left;
  }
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
  while ((done = waitpid(c->pid, &status, c->deadlineMs > 0 ? WNOHANG : 0)) < 0 &&
         errno == EINTR) {
  }
  if (done == 0) return false;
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
  if ((!fds.empty() || wait >= 0) && poll(fds.data(), fds.size(), wait) > 0) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0) Drain(targets[i].first, targets[i].second);
    }
  }
  for (auto it = running.begin(); it != running.end();) {
    Child* c = *it;
    if (c->deadlineMs > 0 && KelctlNowMs() >= c->deadlineMs) {
      KelctlEndChild(c->pid);
      CloseBoth(c);
      for (std::string* text : {&c->outText, &c->errText}) {
        if (!text->empty() && text->back() != '\n') *text += '\n';
      }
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

// One block of -C's output, as dshbak -c prints it: the cards' names in
// folded form between two rules, then the text they share.
void PrintFolded(FILE* stream, const std::string& names, const std::string& text) {
  if (text.empty()) return;
  const char rule[] = "---------------\n";
  fprintf(stream, "%s%s\n%s", rule, names.c_str(), rule);
  fwrite(text.data(), 1, text.size(), stream);
  if (text.back() != '\n') fputc('\n', stream);
}

}  // namespace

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
  while (printed < hosts.size()) {
    while (next < hosts.size() && (int)running.size() < options.fanout) {
      Child* c = &children[next];
      Start(hosts[next++], runOne, options.timeoutSeconds, c);
      if (c->pid > 0) running.push_back(c);
    }
    if (!running.empty()) Collect(running, options, hosts, children);
    // Results go out in the list's order as soon as all before them are in.
    for (; printed < next && children[printed].status >= 0; ++printed) {
      const Child& c = children[printed];
      if (c.status > worst) worst = c.status;
      if (options.collapse) {
        std::string key = std::to_string(c.status) + '\0' + c.outText + '\0' + c.errText;
        if (groups[key].empty()) groupOrder.push_back(key);
        groups[key].push_back(printed);
        continue;
      }
      PrintPrefixed(stdout, hosts[printed], c.outText, options.json);
      fflush(stdout);
      PrintPrefixed(stderr, hosts[printed], c.errText, false);
    }
  }
  for (const std::string& key : groupOrder) {
    std::vector<std::string> names;
    for (size_t i : groups[key]) names.push_back(hosts[i]);
    const Child& c = children[groups[key][0]];
    PrintFolded(stdout, KelctlFoldHosts(names), c.outText);
    fflush(stdout);
    PrintFolded(stderr, KelctlFoldHosts(names), c.errText);
  }
  return worst;
}
