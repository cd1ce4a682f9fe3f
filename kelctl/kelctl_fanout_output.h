// The fan-out's output: each card's lines prefixed with its name, in the
// list's order as soon as every card before it is done, or with -C cards
// of identical results folded into one block at the end.
#pragma once

#include <stddef.h>

#include <map>
#include <string>
#include <vector>

class KelctlFanOutOutput {
 public:
  KelctlFanOutOutput(const std::vector<std::string>& hosts, bool collapse, bool json);

  // Card `index` is done; prints it and any done cards after it that were
  // waiting for it.
  void Add(size_t index, int status, std::string out, std::string err);
  // Prints -C's blocks. Returns the worst exit status of all cards.
  int Finish();
  bool AllDone() const { return m_printed == m_hosts.size(); }

 private:
  struct Done {
    int status = -1;  // -1 until the card is done
    std::string out;
    std::string err;
  };
  void Print(size_t index, Done* done);

  const std::vector<std::string>& m_hosts;
  bool m_collapse;
  bool m_json;
  std::vector<Done> m_done;
  size_t m_printed = 0;
  int m_worst = 0;
  // -C: cards of identical results, in order of their first card.
  struct Group {
    std::vector<size_t> members;
    std::string out;
    std::string err;
  };
  std::map<std::string, size_t> m_groupOf;  // a result's status and texts: its group
  std::vector<Group> m_groups;
};
