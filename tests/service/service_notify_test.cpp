// Under a service manager that asked for notices ($NOTIFY_SOCKET) the worker
// says READY=1 once its socket listens and STOPPING=1 when it begins to stop,
// for both address forms the manager may give.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "proc_util.h"
#include "svc_util.h"

namespace {

// A datagram socket standing in for the service manager's.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name) {
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, name.data(), name.size());
    socklen_t length = offsetof(sockaddr_un, sun_path) + name.size();
    if (name[0] == '@') addr.sun_path[0] = '\0';  // abstract: exactly its bytes
    m_ok = m_fd >= 0 && bind(m_fd, (sockaddr*)&addr, length) == 0;
  }
  ~NotifySocket() {
    if (m_fd >= 0) close(m_fd);
  }
  bool Ok() const { return m_ok; }
  // The next notice within timeoutMs, or "".
  std::string Next(int timeoutMs) {
    pollfd p = {m_fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return "";
    char buf[512];
    ssize_t n = recv(m_fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, n) : "";
  }

 private:
  int m_fd = -1;
  bool m_ok = false;
};

class NotifyTest : public ::testing::TestWithParam<const char*> {};

TEST_P(NotifyTest, ReadyWhenListeningThenStopping) {
  // Abstract names are shared by the whole network namespace: make ours unique.
  std::string name = GetParam();
  if (name[0] == '@') name += "-" + std::to_string(kt::NowMs());
  NotifySocket manager(name);
  ASSERT_TRUE(manager.Ok());
  pid_t pid = svc::StartService({"-e"}, {"NOTIFY_SOCKET=" + name});
  EXPECT_EQ(manager.Next(10000), "READY=1") << svc::ServiceOutput();
  EXPECT_TRUE(kt::FileExists(svc::kSocket)) << "ready before the socket listens";
  kill(pid, SIGTERM);
  EXPECT_EQ(manager.Next(5000), "STOPPING=1");
  int status = -1;
  EXPECT_TRUE(kt::WaitExit(pid, 5000, &status));
  EXPECT_EQ(status, 0);
  kt::Kill(pid);
}

INSTANTIATE_TEST_SUITE_P(AddressForms, NotifyTest, ::testing::Values("/run/notify.sock", "@kelsvc-test-notify"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return std::string(i.param[0] == '@' ? "Abstract" : "Path");
                         });

// A worker that fails to start never says it is ready.
TEST(NotifyFailure, NoReadyWhenStartFails) {
  NotifySocket manager("/run/notify.sock");
  ASSERT_TRUE(manager.Ok());
  kt::RunResult r = kt::Run({svc::Kelsvc(), "-f", "-d", "/dev/kel-missing"}, 10000, {"NOTIFY_SOCKET=/run/notify.sock"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(manager.Next(200), "");
}

}  // namespace
