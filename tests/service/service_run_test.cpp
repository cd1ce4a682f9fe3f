// kelsvc running the relay and the event thread: it stops promptly and
// cleanly in the foreground and as a daemon, takes its device name from the
// command line, and switches its trace output with SIGUSR1.
#include <gtest/gtest.h>
#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "proc_util.h"
#include "svc_util.h"

namespace {

using svc::Kelsvc;

// ---------------------------------------------------------------------------
// Foreground stop

enum class Line { Emulation, Simulator, SilentCard };
enum class How { Sigint, StopCommand };

struct StopCase {
  const char* label;
  Line line;
  How how;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.label; }

class ForegroundStopTest : public ::testing::TestWithParam<StopCase> {};

// Whatever the event thread is waiting for (a poll the card holds, a card
// that never answers, the pause after a failed poll) the worker ends within
// 2 s with status 0 and leaves no file behind.
TEST_P(ForegroundStopTest, EndsWithinTwoSecondsAndCleansUp) {
  const StopCase& c = GetParam();
  std::unique_ptr<svc::Sim> sim;
  std::unique_ptr<svc::Pty> pty;
  pid_t pid;
  if (c.line == Line::Emulation) {
    pid = svc::StartService({"-e"});
  } else if (c.line == Line::Simulator) {
    sim.reset(new svc::Sim);
    pid = svc::StartService({"-f", "-d", sim->Pty()});
  } else {
    pty.reset(new svc::Pty);
    pid = svc::StartService({"-f", "-d", pty->Slave()});
  }
  ASSERT_TRUE(svc::WaitSocket(5000)) << svc::ServiceOutput();
  if (sim) {
    ASSERT_TRUE(sim->WaitCommands("getevents", 1, 10000)) << "no event poll under way";
  }
  usleep(1000 * 1000);  // the event thread is now inside a wait

  long long t0 = kt::NowMs();
  if (c.how == How::Sigint) {
    kill(pid, SIGINT);
  } else {
    kt::RunResult r = kt::Run({Kelsvc(), "-s"}, 15000);
    EXPECT_EQ(r.out, "Service (daemon) was stopped successfully\n");
  }
  int status = -1;
  bool ended = kt::WaitExit(pid, 5000, &status);
  long long took = kt::NowMs() - t0;
  if (!ended) kt::Kill(pid);
  ASSERT_TRUE(ended);
  EXPECT_LT(took, 2000);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(svc::FilesRemoved());
}

INSTANTIATE_TEST_SUITE_P(
    Stops, ForegroundStopTest,
    ::testing::Values(StopCase{"emulation_sigint", Line::Emulation, How::Sigint},
                      StopCase{"emulation_stop_command", Line::Emulation, How::StopCommand},
                      StopCase{"simulator_sigint", Line::Simulator, How::Sigint},
                      StopCase{"simulator_stop_command", Line::Simulator, How::StopCommand},
                      StopCase{"silent_card_sigint", Line::SilentCard, How::Sigint}),
    [](const ::testing::TestParamInfo<StopCase>& i) { return std::string(i.param.label); });

// ---------------------------------------------------------------------------
// Daemon

using svc::Daemon;

// -s returns once the service has ended: worker and monitor are gone and
// the files removed by the time it reports the stop.
TEST(ServiceDaemon, StopCommandEndsWorkerAndMonitor) {
  Daemon d;
  ASSERT_TRUE(d.Start());
  kt::RunResult r = kt::Run({Kelsvc(), "-s"}, 15000);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Service (daemon) was stopped successfully\n");
  EXPECT_FALSE(kt::IsAlive(d.worker));
  EXPECT_FALSE(kt::IsAlive(d.monitor));
  EXPECT_TRUE(svc::FilesRemoved());
}

TEST(ServiceDaemon, SigtermToMonitorEndsItAndItsWorker) {
  Daemon d;
  ASSERT_TRUE(d.Start());
  kill(d.monitor, SIGTERM);
  EXPECT_TRUE(svc::WaitGone(d.monitor, 3000));
  EXPECT_TRUE(svc::WaitGone(d.worker, 3000));
  EXPECT_TRUE(svc::FilesRemoved()) << "the worker stopped cleanly";
}

std::string FdTarget(pid_t pid, const std::string& fd) {
  char buf[256] = {0};
  std::string link = "/proc/" + std::to_string(pid) + "/fd/" + fd;
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, n) : "";
}

// The daemon keeps none of its caller's descriptors, and 0, 1 and 2 lead
// to /dev/null, so no file or socket opened later can take those numbers.
TEST(ServiceDaemon, DropsCallersDescriptorsAndPointsStdioToDevNull) {
  int inherited[2];
  ASSERT_EQ(pipe(inherited), 0);  // no close-on-exec: the launcher gets it
  std::string pipeName = FdTarget(getpid(), std::to_string(inherited[0]));
  Daemon d;
  ASSERT_TRUE(d.Start());
  for (pid_t pid : {d.worker, d.monitor}) {
    for (const char* fd : {"0", "1", "2"}) EXPECT_EQ(FdTarget(pid, fd), "/dev/null") << "pid " << pid << " fd " << fd;
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent* e = readdir(dir)) EXPECT_NE(FdTarget(pid, e->d_name), pipeName) << "pid " << pid;
    closedir(dir);
  }
  close(inherited[0]);
  close(inherited[1]);
  kt::Run({Kelsvc(), "-s"}, 15000);
  EXPECT_TRUE(svc::WaitGone(d.monitor, 3000));
}

// A killed worker is replaced; the replacement serves again.
TEST(ServiceDaemon, KilledWorkerIsRestarted) {
  Daemon d;
  ASSERT_TRUE(d.Start());
  kill(d.worker, SIGKILL);
  ASSERT_TRUE(svc::WaitGone(d.worker, 3000));
  ASSERT_TRUE(kt::WaitFor([&] { return svc::PidFromFile() != d.worker && kt::IsAlive(svc::PidFromFile()); }, 5000));
  pid_t second = svc::PidFromFile();
  EXPECT_EQ(svc::ParentOf(second), d.monitor);
  kt::RunResult r = kt::Run({Kelsvc(), "-s"}, 15000);
  EXPECT_TRUE(svc::WaitGone(second, 3000));
  EXPECT_TRUE(svc::WaitGone(d.monitor, 3000));
}

// ---------------------------------------------------------------------------
// Device name

// A long name of the kind udev makes under /dev/serial/by-id (69
// characters), linked to a pseudo-terminal, is the device the service runs
// on: the card sees its polls there.
TEST(ServiceDeviceName, LongByIdNameIsUsed) {
  svc::Sim sim;
  std::string dir = "/run/serial/by-id/";
  std::string dev = dir + "usb-FTDI_FT232R_USB_UART_A10KXYZ9-if00-port0";
  dev += std::string(69 - dev.size(), '0');
  mkdir("/run/serial", 0755);
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  ASSERT_EQ(0, symlink(sim.Pty().c_str(), dev.c_str()));
  pid_t pid = svc::StartService({"-f", "-d", dev});
  EXPECT_TRUE(svc::WaitSocket(5000)) << "the service did not start on " << dev << "\n" << svc::ServiceOutput();
  EXPECT_TRUE(sim.WaitCommands("getevents", 1, 10000)) << "no poll reached the card";
  kill(pid, SIGINT);
  int status = -1;
  EXPECT_TRUE(kt::WaitExit(pid, 5000, &status));
  EXPECT_EQ(status, 0);
  kt::Kill(pid);
}

// A name that no path buffer holds is refused on standard error with 255
// before anything is opened or written, and no other device stands in.
TEST(ServiceDeviceName, NameBeyondPathMaxRefusedBeforeAnyOpen) {
  for (size_t length : {size_t(PATH_MAX), size_t(PATH_MAX) + 1, size_t(3 * PATH_MAX)}) {
    std::string dev = "/dev/" + std::string(length - 5, 'x');
    kt::RunResult r = kt::Run({Kelsvc(), "-f", "-d", "serialemulation", "-d", dev}, 5000);
    EXPECT_EQ(r.status, 255) << length;
    EXPECT_EQ(r.err, "Device name too long, MAX = " + std::to_string(PATH_MAX - 1) + "\n") << length;
    EXPECT_EQ(r.out, "") << length;
    EXPECT_FALSE(kt::FileExists(svc::kPidFile)) << length;
    EXPECT_FALSE(kt::FileExists(svc::kSocketDir)) << length;
  }
}

// The later of -d and -e names the device.
TEST(ServiceDeviceName, LaterOfDAndEWins) {
  pid_t pid = svc::StartService({"-d", "/nonexistent", "-e"});
  EXPECT_TRUE(svc::WaitSocket(5000)) << "-e did not replace the earlier name";
  kill(pid, SIGINT);
  EXPECT_TRUE(kt::WaitExit(pid, 5000));
  kt::Kill(pid);

  pid = svc::StartService({"-e", "-d", "/nonexistent"});
  int status = -1;
  ASSERT_TRUE(kt::WaitExit(pid, 5000, &status));
  EXPECT_EQ(status, 255) << "-d after -e names the device (and -e still means foreground)";
  kt::Kill(pid);
}

// ---------------------------------------------------------------------------
// SIGUSR1

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// In the foreground every line prints; SIGUSR1 switches the output off and
// a second one on again. A "chkhostinfo" event makes the event thread log.
TEST(ServiceSignals, Sigusr1TogglesTraceOutput) {
  svc::Sim sim;
  pid_t pid = svc::StartService({"-f", "-d", sim.Pty()});
  ASSERT_TRUE(sim.WaitCommands("getevents", 1, 10000));
  const std::string line = "Before comparing Hostname";
  EXPECT_EQ(CountOf(svc::ServiceOutput(), line), 1u);

  kill(pid, SIGUSR1);
  usleep(100 * 1000);
  sim.Control("event EVENT=\"chkhostinfo\";");
  ASSERT_TRUE(sim.WaitCommands("getevents", 2, 5000));  // the check ran before this poll
  EXPECT_EQ(CountOf(svc::ServiceOutput(), line), 1u) << "printed while switched off";

  kill(pid, SIGUSR1);
  usleep(100 * 1000);
  sim.Control("event EVENT=\"chkhostinfo\";");
  ASSERT_TRUE(sim.WaitCommands("getevents", 3, 5000));
  EXPECT_EQ(CountOf(svc::ServiceOutput(), line), 2u) << "not printed after switching on again";

  kill(pid, SIGINT);
  EXPECT_TRUE(kt::WaitExit(pid, 5000));
  kt::Kill(pid);
}

}  // namespace
