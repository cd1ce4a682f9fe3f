// Under a service manager that asked for notices ($NOTIFY_SOCKET) the worker
// says READY=1 once its socket listens and STOPPING=1 when it begins to stop,
// for both address forms the manager may give.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "notify_socket.h"
#include "proc_util.h"
#include "svc_util.h"

namespace {

class NotifyTest : public ::testing::TestWithParam<const char*> {};

TEST_P(NotifyTest, ReadyWhenListeningThenStopping) {
  // Abstract names are shared by the whole network namespace: make ours unique.
  std::string name = GetParam();
  if (name[0] == '@') name += "-" + std::to_string(kt::NowMs());
  svc::NotifySocket manager(name);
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
  svc::NotifySocket manager("/run/notify.sock");
  ASSERT_TRUE(manager.Ok());
  kt::RunResult r = kt::Run({svc::Kelsvc(), "-f", "-d", "/dev/kel-missing"}, 10000, {"NOTIFY_SOCKET=/run/notify.sock"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(manager.Next(200), "");
}

}  // namespace
