/*
 * Resolves a path one name at a time with lstat, keeping a stack of names still to walk: a
 * symbolic link is replaced by the names of its target, pushed on top. Relative paths start from
 * the current directory, "." is skipped and ".." drops the last part of the physical directory
 * reached. Each link's owner is checked before readlink, and at most kMaxLinks links are followed
 * per call.
 */
#include "local_path.h"

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "vidoze_private.h"

namespace {

const int kMaxLinks = 40;  // as many as the kernel follows in one name

// Pushes the names of `path` so that its first name is on top.
void PushNames(const std::string& path, std::vector<std::string>* todo) {
  std::vector<std::string> names;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (slash > at) names.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  // Pushed in reverse so back() is the first name: "a//b" gives a and b (empty parts skipped), and
  // a pops first.
  for (auto it = names.rbegin(); it != names.rend(); ++it) todo->push_back(*it);
}

std::string Parent(const std::string& dir) {
  size_t slash = dir.rfind('/');
  // Both "/x" and "" give "", so ".." at the root stays at the root.
  return slash == std::string::npos || slash == 0 ? std::string() : dir.substr(0, slash);
}

// May the link `link` (described by `st`) be followed?
int CheckLink(const std::string& link, const struct stat& st, std::string* why) {
  if (st.st_uid == geteuid() || st.st_uid == 0) return 0;
  if (why != nullptr) {
    *why = "symbolic link " + link + " (owner " + std::to_string(st.st_uid) +
           ") is not followed: it belongs to neither this user nor root";
  }
  return EACCES;
}

}  // namespace

int zovaOsResolveLocalPath(const std::string& path, std::string* resolved, std::string* why) {
  std::string done;  // the physical directory reached so far; "" is the root
  if (path.empty() || path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) return errno;
    // A cwd of "/" becomes "" so joined names never start with "//".
    done = cwd[1] == '\0' ? "" : cwd;
  }
  std::vector<std::string> todo;
  PushNames(path, &todo);
  int links = 0;
  while (!todo.empty()) {
    std::string name = todo.back();
    todo.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      done = Parent(done);
      continue;
    }
    std::string next = done + "/" + name;
    struct stat st;
    if (lstat(next.c_str(), &st) != 0) {
      // Only the last name may be missing, which also covers a dangling link's target; a missing
      // directory on the way returns ENOENT.
      if (errno == ENOENT && todo.empty()) {
        done = next;  // a file still to be made
        break;
      }
      return errno;
    }
    if (!S_ISLNK(st.st_mode)) {
      done = next;
      continue;
    }
    // Counted over the whole call, so the 41st link gives ELOOP.
    if (++links > kMaxLinks) return ELOOP;
    int error = CheckLink(next, st, why);
    if (error != 0) return error;
    std::string target(PATH_MAX, '\0');
    ssize_t n = readlink(next.c_str(), &target[0], target.size());
    if (n < 0) return errno;
    // A result filling the buffer may be cut short.
    if ((size_t)n >= target.size()) return ENAMETOOLONG;
    target.resize((size_t)n);
    // A relative target goes on from the link's own directory, since done was not extended.
    if (!target.empty() && target[0] == '/') done.clear();
    PushNames(target, &todo);
  }
  *resolved = done.empty() ? "/" : done;
  return 0;
}

int vidoze_private::ResolveLocalPath(const std::string& path, std::string* resolved,
                                     std::string* why) {
  return zovaOsResolveLocalPath(path, resolved, why);
}
