// Shell commands and the host power commands built on them.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "os_common_svc.h"
#include "proc_util.h"

namespace {

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/kel_shell_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    m_dir = dir;
  }
  void TearDown() override { kt::Run({"rm", "-rf", m_dir}); }

  int Shell(const std::string& command, int wait = 1) {
    std::string copy = command;
    return shellCommand(&copy[0], wait);
  }

  std::string m_dir;
};

TEST_F(ShellTest, WaitedCommandGivesItsRawWaitStatus) {
  setenv("KEL_SHELL_PROBE", "inherited", 1);
  struct Case {
    const char* command;
    int status;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3 * 256},
      {"true && false", 256},
      {"kill -9 $$", 9},  // ended by a signal: the signal number
      {"test \"$KEL_SHELL_PROBE\" = inherited", 0},
      {"no_such_command_kel 2>/dev/null", 127 * 256},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status, Shell(c.command)) << c.command;
  unsetenv("KEL_SHELL_PROBE");
}

TEST_F(ShellTest, NoCommandIsRefused) { EXPECT_EQ(-1, shellCommand(NULL, 1)); }

TEST_F(ShellTest, MissingShellEndsTheChildWith127) {
  char command[] = "exit 0";
  EXPECT_EQ(127 * 256, shellCommandWith("/nonexistent/sh", command, 1));
}

TEST_F(ShellTest, UnwaitedCommandReturnsAtOnce) {
  std::string pidFile = m_dir + "/pid";
  long long start = kt::NowMs();
  EXPECT_EQ(0, Shell("echo $$ > " + pidFile + "; exec sleep 30", 0));
  EXPECT_LT(kt::NowMs() - start, 1000);
  ASSERT_TRUE(kt::WaitFor([&] { return kt::ReadFile(pidFile).find('\n') != std::string::npos; }, 5000));
  pid_t pid = atoi(kt::ReadFile(pidFile).c_str());
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(kt::IsAlive(pid));
  kt::Kill(pid);
  EXPECT_FALSE(kt::IsAlive(pid));
}

void NoteSignal(int) {}

// A signal that interrupts the wait must not turn the command's failure into
// success: the wait goes on and the real status comes back.
TEST_F(ShellTest, InterruptedWaitStillReportsTheCommandsStatus) {
  struct sigaction sa, old;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = NoteSignal;  // no SA_RESTART: waitpid ends with EINTR
  sigaction(SIGUSR2, &sa, &old);
  pthread_t waiter = pthread_self();
  std::thread interrupter([waiter] {
    OSCommonSleep(100);
    pthread_kill(waiter, SIGUSR2);
  });
  int status = Shell("sleep 0.4; exit 3");
  interrupter.join();
  sigaction(SIGUSR2, &old, NULL);
  EXPECT_EQ(3 * 256, status);
}

// The service blocks its stop signals in every thread and reads them in its
// main loop; a command it starts must not inherit that, or the command could
// not be stopped by SIGTERM (the host's own shutdown sends it). Debian's
// /bin/sh (dash) clears its mask when it starts and would hide the fault;
// bash, /bin/sh elsewhere, keeps what it inherits, so it runs the probe.
TEST_F(ShellTest, CommandStartsWithTheKeptSignalMask) {
  sigset_t held, saved;
  sigemptyset(&held);
  sigaddset(&held, SIGTERM);
  sigaddset(&held, SIGUSR1);
  OSCommonKeepCommandSignalMask();
  ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &held, &saved));
  std::string out = m_dir + "/mask";
  std::string probe = "sed -n 's/^SigBlk:[[:space:]]*//p' /proc/self/status > " + out;
  int status = shellCommandWith("/bin/bash", &probe[0], 1);
  pthread_sigmask(SIG_SETMASK, &saved, NULL);
  ASSERT_EQ(0, status);
  unsigned long long mask = strtoull(kt::ReadFile(out).c_str(), nullptr, 16);
  EXPECT_EQ(0ull, mask & (1ull << (SIGTERM - 1))) << kt::ReadFile(out);
  EXPECT_EQ(0ull, mask & (1ull << (SIGUSR1 - 1))) << kt::ReadFile(out);
}

// The host's "shutdown" is found through PATH; here PATH holds nothing but a
// stand-in that records its arguments, so the real command is out of reach.
TEST_F(ShellTest, PowerCommandsRunShutdownAndMapItsStatus) {
  std::string fake = m_dir + "/shutdown";
  ASSERT_TRUE(kt::WriteFile(fake, "#!/bin/sh\necho \"$@\" > " + m_dir + "/args\nexit $KEL_FAKE_EXIT\n"));
  ASSERT_EQ(0, chmod(fake.c_str(), 0755));
  std::string savedPath = getenv("PATH") ? getenv("PATH") : "";
  ASSERT_EQ(0, setenv("PATH", m_dir.c_str(), 1));
  ASSERT_EQ(m_dir, std::string(getenv("PATH")));

  struct Case {
    const char* what;
    int (*call)(void);
    const char* exitCode;
    int result;
    const char* args;
  } cases[] = {
      {"shutdown succeeds", OSCommonShutdownSystem, "0", 0, "-h now\n"},
      {"shutdown fails", OSCommonShutdownSystem, "1", -1, "-h now\n"},
      {"restart succeeds", OSCommonRestartSystem, "0", 0, "-r now\n"},
      {"restart fails", OSCommonRestartSystem, "2", -1, "-r now\n"},
  };
  for (const Case& c : cases) {
    unlink((m_dir + "/args").c_str());
    setenv("KEL_FAKE_EXIT", c.exitCode, 1);
    EXPECT_EQ(c.result, c.call()) << c.what;
    EXPECT_EQ(c.args, kt::ReadFile(m_dir + "/args")) << c.what;
  }
  setenv("PATH", savedPath.c_str(), 1);
  unsetenv("KEL_FAKE_EXIT");
}

}  // namespace
