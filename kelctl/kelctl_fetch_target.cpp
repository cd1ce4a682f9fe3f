/*
 * Works out where a multi-card fetch writes each card's file. KelctlPlanFetch checks LOCAL and
 * every card name once and fills a KelctlFetchPlan; KelctlFetchPath then gives each card its path
 * from that plan, either replacing %h with the card's name or making LOCAL/HOST and adding
 * REMOTE's last component.
 */
#include "kelctl_fetch_target.h"

#include <filesystem>
#include <system_error>

#include "vidoze_private.h"

namespace fs = std::filesystem;

namespace {

const char kHostMark[] = "%h";

std::string Replace(std::string text, const std::string& mark, const std::string& with) {
  // The search resumes past the inserted text, so a card name containing %h is not expanded again:
  // "a%hb%h" with "x" gives "axbx".
  for (size_t at = text.find(mark); at != std::string::npos;
       at = text.find(mark, at + with.size())) {
    text.replace(at, mark.size(), with);
  }
  return text;
}

// A card's name becomes one component of a path: it must not climb out.
bool UsableInPath(const std::string& host) {
  return !host.empty() && host != "." && host != ".." && host.find('/') == std::string::npos;
}

}  // namespace

bool KelctlPlanFetch(const std::string& remote, const std::string& local,
                     const std::vector<std::string>& hosts, KelctlFetchPlan* plan,
                     std::string* why) {
  plan->local = local;
  // One card and no %h: perCard stays false and LOCAL is used as given.
  if (hosts.size() <= 1 && local.find(kHostMark) == std::string::npos) return true;
  plan->perCard = true;
  std::error_code ec;
  if (local.find(kHostMark) == std::string::npos) {
    if (!fs::is_directory(local, ec)) {
      *why = "fetch from several cards needs %h in LOCAL (the card's name) or LOCAL an "
             "existing directory (LOCAL/HOST/NAME); " + local + " would hold only one card's file";
      return false;
    }
    plan->directory = true;
    // With no '/' in REMOTE, rfind's npos plus one wraps to 0, so the whole of REMOTE is the name;
    // "dir/" gives an empty name, which is refused.
    plan->name = remote.substr(remote.rfind('/') + 1);
    if (plan->name.empty() || plan->name == "." || plan->name == "..") {
      *why = "fetch into a directory needs a file name at the end of REMOTE (" + remote + ")";
      return false;
    }
  }
  for (const std::string& host : hosts) {
    if (!UsableInPath(host)) {
      *why = "the card name '" + host + "' cannot be part of a file name";
      return false;
    }
  }
  return true;
}

bool KelctlFetchPath(const KelctlFetchPlan& plan, const std::string& host, std::string* path,
                     std::string* why) {
  if (!plan.perCard) {
    *path = plan.local;
    return true;
  }
  if (!plan.directory) {
    *path = Replace(plan.local, kHostMark, host);
    return true;
  }
  // A folder someone else made first could hold their link at the file's name.
  fs::path folder = fs::path(plan.local) / host;
  if (vidoze_private::MakeOwnFolder(folder.string(), why) != 0) return false;
  *path = (folder / plan.name).string();
  return true;
}
