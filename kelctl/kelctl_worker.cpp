#include "kelctl_worker.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "vidoze_private.h"

namespace {

struct ResultHead {
  uint32_t index;
  int32_t status;
  uint32_t outLength;
  uint32_t errLength;
  uint32_t cpuUs;
};

bool ReadAll(int fd, void* data, size_t length) {
  char* at = (char*)data;
  while (length > 0) {
    ssize_t n = read(fd, at, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    length -= (size_t)n;
  }
  return true;
}

// A card's text: what was written to `fd` (an in-memory file) since
// `*from`. The file is emptied only once it has grown large, so a card
// costs a call or two here rather than five.
std::string Take(int fd, off_t* from) {
  const off_t kEmptyAbove = 1 << 20;
  std::string text;
  off_t end = lseek(fd, 0, SEEK_CUR);
  if (end > *from) {
    text.resize((size_t)(end - *from));
    ssize_t n = pread(fd, &text[0], text.size(), *from);
    text.resize(n > 0 ? (size_t)n : 0);
    *from = end;
  }
  if (*from > kEmptyAbove && ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0) *from = 0;
  return text;
}

// Standard output or error onto an in-memory file of its own, so a card's
// text needs no reader while it is written.
bool KeepInMemory(int stream) {
  int fd = memfd_create(stream == STDOUT_FILENO ? "kelctl-out" : "kelctl-err", 0);
  if (fd < 0) return false;
  bool moved = dup2(fd, stream) == stream;
  close(fd);
  return moved;
}

// The parts whole, in as few calls as the socket takes them.
bool SendParts(int fd, iovec* parts, size_t count) {
  while (count > 0) {
    msghdr message = {};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    size_t sent = (size_t)n;
    for (; count > 0 && sent >= parts->iov_len; ++parts, --count) sent -= parts->iov_len;
    if (count > 0) {
      parts->iov_base = (char*)parts->iov_base + sent;
      parts->iov_len -= sent;
    }
  }
  return true;
}

// Where this worker's cards' texts begin in its in-memory files.
off_t outFrom = 0, errFrom = 0;

// The processor time this worker spent since the last call.
uint32_t CpuSpentUs() {
  static long long before = 0;
  struct timespec now = {};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  long long total = (long long)now.tv_sec * 1000000 + now.tv_nsec / 1000;
  long long spent = total - before;
  before = total;
  return spent > 0 && spent < UINT32_MAX ? (uint32_t)spent : 0;
}

// The result in one message, so kelctl wakes once for it.
bool SendResult(int fd, uint32_t index, int status) {
  fflush(stdout);
  fflush(stderr);
  std::string out = Take(STDOUT_FILENO, &outFrom);
  std::string err = Take(STDERR_FILENO, &errFrom);
  ResultHead head = {index, status, (uint32_t)out.size(), (uint32_t)err.size(), CpuSpentUs()};
  iovec parts[3] = {{&head, sizeof(head)}, {&out[0], out.size()}, {&err[0], err.size()}};
  return SendParts(fd, parts, 3);
}

[[noreturn]] void Serve(int fd, pid_t parent, const KelctlCardJob& job) {
  vidoze_private::KeepTlsBetweenSessions();  // OpenSSL's set-up once a worker, not once a card
  // The worker goes with kelctl, whatever ends kelctl.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent || !KeepInMemory(STDOUT_FILENO) || !KeepInMemory(STDERR_FILENO)) _exit(1);
  uint32_t index = 0;
  while (ReadAll(fd, &index, sizeof(index))) {
    int status = job(index);
    if (!SendResult(fd, index, status)) break;
  }
  _exit(0);
}

}  // namespace

bool KelctlWorkerStart(const KelctlCardJob& job, const std::vector<int>& others,
                       KelctlWorker* worker, std::string* why) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    *why = std::string("no descriptor for a worker: ") + strerror(errno);
    return false;
  }
  fflush(stdout);
  fflush(stderr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    close(pair[0]);
    for (int fd : others) close(fd);
    Serve(pair[1], parent, job);
  }
  int error = errno;
  close(pair[1]);
  if (pid < 0) {
    close(pair[0]);
    *why = std::string("no process for a worker: ") + strerror(error);
    return false;
  }
  fcntl(pair[0], F_SETFL, O_NONBLOCK);
  *worker = KelctlWorker();
  worker->pid = pid;
  worker->fd = pair[0];
  return true;
}

bool KelctlWorkerGive(KelctlWorker* worker, size_t index) {
  uint32_t word = (uint32_t)index;
  // Four bytes into an empty socket: they fit at once or the worker is gone.
  iovec part = {&word, sizeof(word)};
  return SendParts(worker->fd, &part, 1);
}

namespace {

// A complete result at the front of the inbox, taken out of it.
bool TakeResult(std::string* inbox, KelctlCardResult* result) {
  ResultHead head;
  if (inbox->size() < sizeof(head)) return false;
  memcpy(&head, inbox->data(), sizeof(head));
  size_t whole = sizeof(head) + (size_t)head.outLength + head.errLength;
  if (inbox->size() < whole) return false;
  result->index = head.index;
  result->status = head.status;
  result->cpuUs = head.cpuUs;
  result->out = inbox->substr(sizeof(head), head.outLength);
  result->err = inbox->substr(sizeof(head) + head.outLength, head.errLength);
  inbox->erase(0, whole);
  return true;
}

}  // namespace

int KelctlWorkerRead(KelctlWorker* worker, KelctlCardResult* result) {
  char block[16384];
  for (;;) {
    if (TakeResult(&worker->inbox, result)) return 1;
    ssize_t n = read(worker->fd, block, sizeof(block));
    if (n > 0) {
      worker->inbox.append(block, (size_t)n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && errno == EAGAIN ? 0 : -1;
    }
  }
}

int KelctlWorkerEnd(KelctlWorker* worker, bool stuck) {
  if (stuck || worker->card >= 0) kill(worker->pid, SIGKILL);
  if (worker->fd >= 0) close(worker->fd);
  int status = 0;
  while (waitpid(worker->pid, &status, 0) < 0 && errno == EINTR) {
  }
  *worker = KelctlWorker();
  return status;
}
