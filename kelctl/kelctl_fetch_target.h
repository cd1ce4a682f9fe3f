// Where `fetch REMOTE LOCAL` puts each card's file when it asks several
// cards: LOCAL with %h replaced by the card's name, or, when LOCAL is an
// existing directory, LOCAL/HOST/NAME (NAME the last component of REMOTE).
// Any other LOCAL would have every card write over the same file, so it is
// refused before any card is contacted.
#pragma once

#include <string>
#include <vector>

struct KelctlFetchPlan {
  bool perCard = false;    // false: LOCAL as given (one card)
  bool directory = false;  // LOCAL/HOST/NAME rather than %h
  std::string local;
  std::string name;        // REMOTE's last component, for the directory form
};

// Decides the plan for `hosts`; false with *why when LOCAL cannot name
// each card's file or a card's name cannot be part of a path.
bool KelctlPlanFetch(const std::string& remote, const std::string& local,
                     const std::vector<std::string>& hosts, KelctlFetchPlan* plan,
                     std::string* why);

// The file for `host`, making the HOST folder of the directory form (or
// using one only this user or root controls). False with *why when that
// folder cannot be made or is another user's.
bool KelctlFetchPath(const KelctlFetchPlan& plan, const std::string& host, std::string* path,
                     std::string* why);
