#include "kelctl_pool_size.h"

#include <dirent.h>
#include <sys/resource.h>

namespace {

// Descriptors kept free for kelctl's own work beside the workers (standard
// streams, a worker being replaced, the list and configuration files).
const size_t kReserve = 8;

size_t OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return kReserve;
  size_t count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count > 3 ? count - 3 : 0;  // ".", ".." and the listing's own
}

size_t RaiseLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlim_t soft = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = soft;
  }
  return limit.rlim_cur == RLIM_INFINITY ? (size_t)-1 : (size_t)limit.rlim_cur;
}

}  // namespace

size_t KelctlPoolSize(size_t wanted) {
  size_t limit = RaiseLimit();
  size_t used = OpenDescriptors() + kReserve;
  size_t room = limit > used ? limit - used : 0;
  return wanted < room ? wanted : room;
}
