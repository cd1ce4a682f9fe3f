#include "kelctl_fanout.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "kelctl_hostlist.h"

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
           Child* child) {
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

// Collects output until every running child has closed both pipes, then reaps them.
void Collect(std::vector<Child*>& running) {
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
  if (!fds.empty() && poll(fds.data(), fds.size(), -1) > 0) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0) Drain(targets[i].first, targets[i].second);
    }
  }
  for (auto it = running.begin(); it != running.end();) {
    Child* c = *it;
    if (c->out < 0 && c->err < 0) {
      int status = 0;
      while (waitpid(c->pid, &status, 0) < 0 && errno == EINTR) {
      }
      c->status = WIFEXITED(status) ? WEXITSTATUS(status) : kExitLibrary;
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
      fprintf(stream, "%s: %s\n", names.c_str(), line.c_str());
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
      Start(hosts[next++], runOne, c);
      if (c->pid > 0) running.push_back(c);
    }
    if (!running.empty()) Collect(running);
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
