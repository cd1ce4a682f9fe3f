#include "kelctl_fanout_output.h"

#include <stdio.h>

#include "kelctl_hostlist.h"
#include "kelctl_visible.h"

namespace {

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

KelctlFanOutOutput::KelctlFanOutOutput(const std::vector<std::string>& hosts, bool collapse,
                                       bool json)
    : m_hosts(hosts), m_collapse(collapse), m_json(json), m_done(hosts.size()) {}

void KelctlFanOutOutput::Add(size_t index, int status, std::string out, std::string err) {
  Done& done = m_done[index];
  done.status = status;
  done.out = std::move(out);
  done.err = std::move(err);
  for (; m_printed < m_done.size() && m_done[m_printed].status >= 0; ++m_printed) {
    Print(m_printed, &m_done[m_printed]);
  }
}

void KelctlFanOutOutput::Print(size_t index, Done* done) {
  if (done->status > m_worst) m_worst = done->status;
  if (m_collapse) {
    std::string key = std::to_string(done->status) + '\0' + std::to_string(done->out.size()) +
                      '\0' + done->out + done->err;
    auto found = m_groupOf.emplace(key, m_groups.size());
    if (found.second) m_groups.push_back(Group{{}, done->out, done->err});
    m_groups[found.first->second].members.push_back(index);
  } else {
    PrintPrefixed(stdout, m_hosts[index], done->out, m_json);
    fflush(stdout);
    PrintPrefixed(stderr, m_hosts[index], done->err, false);
  }
  // Printed, or copied into its group: the card's own copy is no longer needed.
  std::string().swap(done->out);
  std::string().swap(done->err);
}

int KelctlFanOutOutput::Finish() {
  for (const Group& group : m_groups) {
    std::vector<std::string> names;
    for (size_t i : group.members) names.push_back(m_hosts[i]);
    PrintFolded(stdout, KelctlFoldHosts(names), group.out);
    fflush(stdout);
    PrintFolded(stderr, KelctlFoldHosts(names), group.err);
  }
  return m_worst;
}
