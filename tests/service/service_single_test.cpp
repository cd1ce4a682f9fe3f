// One service per line, and files the service can trust: however starts
// and stops come (all at once, during the monitor's restart pause, right
// after a stop), exactly one monitor and one worker run; a PID file that no
// running service holds is ignored; the socket directory, the socket and
// the PID file are the service's alone whatever was there before and
// whatever the caller's umask. Each case runs in its own namespaces.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "proc_util.h"
#include "svc_util.h"

namespace {

using svc::Kelsvc;
using svc::kPidFile;

const std::string kStarted = "* Service is started as a background process (daemon)\n";
const std::string kAlreadyRunning = "Service is already running, exiting...\n";
const std::string kStopped = "Service (daemon) was stopped successfully\n";
const std::string kNotRunning = "Service (daemon) does not appear to be running\n";

std::vector<pid_t> Sorted(std::vector<pid_t> pids) {
  std::sort(pids.begin(), pids.end());
  return pids;
}

// The kelsvc processes are exactly one monitor and its worker.
::testing::AssertionResult OneMonitorAndOneWorker() {
  std::vector<pid_t> all = svc::FindProcesses("kelsvc");
  if (all.size() != 2) return ::testing::AssertionFailure() << all.size() << " kelsvc processes";
  pid_t worker = svc::PidFromFile();
  pid_t monitor = svc::ParentOf(worker);
  if (Sorted(all) != Sorted({worker, monitor}))
    return ::testing::AssertionFailure() << "the processes are not the PID file's worker and its parent";
  return ::testing::AssertionSuccess();
}

// A command request the card answers; true when a response came back.
bool Answered(unsigned char msgId) {
  static const char kCommand[] = "getniccfg";  // with its NUL
  kt::Bytes request = kt::Spcmp(0x50, msgId, kt::Bytes(kCommand, kCommand + sizeof kCommand));
  std::vector<unsigned char> got = svc::Exchange(request, 10000);
  return got.size() > 12 && got[4] == 2;  // a response frame, not a status reply
}

// ---------------------------------------------------------------------------
// Starts and stops

TEST(ServiceSingle, TwentySimultaneousStartsLeaveOneMonitorAndOneWorker) {
  const int kStarts = 20;
  std::vector<pid_t> launchers;
  for (int i = 0; i < kStarts; ++i)
    launchers.push_back(kt::Spawn({Kelsvc(), "-d", "serialemulation"}, "/run/start" + std::to_string(i) + ".out"));
  int started = 0, refused = 0;
  for (int i = 0; i < kStarts; ++i) {
    int status = -1;
    EXPECT_TRUE(kt::WaitExit(launchers[i], 20000, &status)) << "launcher " << i;
    EXPECT_EQ(status, 0) << "launcher " << i;
    std::string out = kt::ReadFile("/run/start" + std::to_string(i) + ".out");
    started += out == kStarted;
    refused += out == kAlreadyRunning;
  }
  for (pid_t pid : launchers) kt::Kill(pid);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(refused, kStarts - 1);

  ASSERT_TRUE(svc::WaitSocket(10000));
  EXPECT_TRUE(OneMonitorAndOneWorker());
  usleep(1500 * 1000);  // a late second worker would have come by now
  EXPECT_TRUE(OneMonitorAndOneWorker());
  EXPECT_TRUE(Answered(1));

  kt::RunResult r = kt::Run({Kelsvc(), "-s"}, 15000);
  EXPECT_EQ(r.out, kStopped);
  EXPECT_TRUE(svc::FindProcesses("kelsvc").empty());
}

// The monitor's children that are still there (zombies included).
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> found;
  DIR* d = opendir("/proc");
  while (dirent* e = d ? readdir(d) : nullptr) {
    pid_t pid = atoi(e->d_name);
    if (pid > 0 && svc::ParentOf(pid) == parent) found.push_back(pid);
  }
  if (d) closedir(d);
  return found;
}

// Kills the worker and holds the monitor stopped inside its restart pause:
// the worker reaped, no new one yet, the PID file naming a process that is
// gone. A monitor caught too late (it had started the next worker) is let
// go and the worker killed again.
bool HoldInRestartPause(svc::Daemon* d) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    pid_t worker = svc::PidFromFile();
    kill(worker, SIGKILL);
    if (!kt::WaitFor([&] { return !kt::FileExists("/proc/" + std::to_string(worker)); }, 10000, 2)) return false;
    kill(d->monitor, SIGSTOP);
    if (ChildrenOf(d->monitor).empty()) return true;
    kill(d->monitor, SIGCONT);
    if (!kt::WaitFor([&] { return svc::PidFromFile() != worker && OneMonitorAndOneWorker(); }, 10000)) return false;
  }
  return false;
}

TEST(ServiceSingle, StartDuringRestartPauseStartsNothing) {
  svc::Daemon d;
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(HoldInRestartPause(&d));
  pid_t dead = svc::PidFromFile();

  kt::RunResult r = kt::Run({Kelsvc(), "-d", "serialemulation"}, 10000);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kAlreadyRunning);
  EXPECT_EQ(svc::FindProcesses("kelsvc"), std::vector<pid_t>{d.monitor});

  // Let go, the monitor starts the one new worker, which serves.
  ASSERT_EQ(kill(d.monitor, SIGCONT), 0);
  ASSERT_TRUE(kt::WaitFor([&] { return svc::PidFromFile() != dead && OneMonitorAndOneWorker(); }, 10000));
  d.worker = svc::PidFromFile();
  EXPECT_TRUE(kt::WaitFor([] { return Answered(1); }, 30000, 100));
  usleep(1500 * 1000);  // a late second worker would have come by now
  EXPECT_TRUE(OneMonitorAndOneWorker());
}

// A stop followed at once by a start: the start always finds the old
// service gone and a new one runs and answers.
TEST(ServiceSingle, StopThenStartLeavesOneRunningEveryTime) {
  svc::Sim sim;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    kt::RunResult stop = kt::Run({Kelsvc(), "-s"}, 15000);
    EXPECT_EQ(stop.status, 0);
    EXPECT_EQ(stop.out, round == 0 ? kNotRunning : kStopped);
    kt::RunResult start = kt::Run({Kelsvc(), "-d", sim.Pty()}, 10000);
    ASSERT_EQ(start.out, kStarted);
    ASSERT_TRUE(svc::WaitSocket(10000));
    EXPECT_TRUE(Answered((unsigned char)(round + 1)));
    EXPECT_TRUE(OneMonitorAndOneWorker());
  }
  kt::RunResult r = kt::Run({Kelsvc(), "-s"}, 15000);
  EXPECT_EQ(r.out, kStopped);
  EXPECT_TRUE(svc::FindProcesses("kelsvc").empty());
}

// The stop waits for the service's end, but not for ever: a worker held
// stopped cannot act on the signal, and after 10 s the stop reports failure.
TEST(ServiceSingle, StopOfAServiceThatDoesNotEndFailsAfterTenSeconds) {
  svc::Daemon d;
  ASSERT_TRUE(d.Start());
  ASSERT_EQ(kill(d.worker, SIGSTOP), 0);
  long long t0 = kt::NowMs();
  kt::RunResult r = kt::Run({Kelsvc(), "-s"}, 30000);
  long long took = kt::NowMs() - t0;
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Failed to stop service (daemon)\n");
  EXPECT_GE(took, 9500);
  EXPECT_LT(took, 20000);

  // Let go, it acts on the pending signal: a clean stop of worker and monitor.
  kill(d.worker, SIGCONT);
  EXPECT_TRUE(svc::WaitGone(d.worker, 10000));
  EXPECT_TRUE(svc::WaitGone(d.monitor, 10000));
  EXPECT_TRUE(svc::FilesRemoved());
}

// The serial device is locked too: a service that has a PID file of its own
// (another mount namespace, so another /run) still cannot take the line.
TEST(ServiceSingle, SecondServiceOnTheSameLineFails) {
  svc::Pty pty;
  pid_t first = svc::StartService({"-f", "-d", pty.Slave()});
  ASSERT_TRUE(svc::WaitSocket(10000)) << svc::ServiceOutput();

  kt::RunResult second = kt::Run({kt::SourcePath("tests/support/in_ns.sh"), Kelsvc(), "-f", "-d", pty.Slave()}, 15000);
  EXPECT_EQ(second.status, 255);
  EXPECT_NE(second.out.find("Failed to open serial device " + pty.Slave() + "!"), std::string::npos) << second.out;
  EXPECT_TRUE(kt::IsAlive(first));

  kill(first, SIGINT);
  int status = -1;
  EXPECT_TRUE(kt::WaitExit(first, 10000, &status));
  EXPECT_EQ(status, 0);
  kt::Kill(first);
}

// ---------------------------------------------------------------------------
// The socket directory

enum class Premade { OtherUsersDir, GroupAccess, OtherAccess, LinkToDir, PlainFile };

struct DirCase {
  const char* label;
  Premade what;
};
void PrintTo(const DirCase& c, std::ostream* os) { *os << c.label; }

class SocketDirTest : public ::testing::TestWithParam<DirCase> {};

const std::string kElsewhere = "/run/elsewhere";
const uid_t kNobody = 65534;

// Makes what the case says at the socket directory's path, with a file in
// it (or in the directory a link points to) that must not survive in the
// service's directory.
void MakePremade(Premade what) {
  const std::string dir = svc::kSocketDir;
  switch (what) {
    case Premade::OtherUsersDir:
      ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
      ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
      break;
    case Premade::GroupAccess:
      ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
      ASSERT_EQ(chmod(dir.c_str(), 0730), 0);
      break;
    case Premade::OtherAccess:
      ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
      ASSERT_EQ(chmod(dir.c_str(), 0703), 0);
      break;
    case Premade::LinkToDir:
      ASSERT_EQ(mkdir(kElsewhere.c_str(), 0777), 0);
      ASSERT_EQ(symlink(kElsewhere.c_str(), dir.c_str()), 0);
      break;
    case Premade::PlainFile:
      ASSERT_TRUE(kt::WriteFile(dir, "not a directory"));
      return;
  }
  ASSERT_TRUE(kt::WriteFile(dir + "/planted", "x"));
}

TEST_P(SocketDirTest, ReplacedByThePrivateDirectory) {
  ASSERT_NO_FATAL_FAILURE(MakePremade(GetParam().what));
  pid_t pid = svc::StartService({"-e"});
  ASSERT_TRUE(svc::WaitSocket(10000)) << svc::ServiceOutput();

  struct stat sb;
  ASSERT_EQ(lstat(svc::kSocketDir.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISDIR(sb.st_mode));
  EXPECT_EQ(sb.st_uid, 0u);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_FALSE(kt::FileExists(svc::kSocketDir + "/planted"));
  if (GetParam().what == Premade::LinkToDir) {
    EXPECT_TRUE(kt::FileExists(kElsewhere + "/planted")) << "the link was followed";
    EXPECT_FALSE(kt::FileExists(kElsewhere + "/.KelMessageHandlerService"));
  }
  EXPECT_TRUE(Answered(1));

  kill(pid, SIGINT);
  EXPECT_TRUE(kt::WaitExit(pid, 10000));
  kt::Kill(pid);
}

INSTANTIATE_TEST_SUITE_P(Premade, SocketDirTest,
                         ::testing::Values(DirCase{"other_users_dir", Premade::OtherUsersDir},
                                           DirCase{"group_access", Premade::GroupAccess},
                                           DirCase{"other_access", Premade::OtherAccess},
                                           DirCase{"link_to_dir", Premade::LinkToDir},
                                           DirCase{"plain_file", Premade::PlainFile}),
                         [](const ::testing::TestParamInfo<DirCase>& i) { return std::string(i.param.label); });

// ---------------------------------------------------------------------------
// File modes and the PID file's path

// Every path under dir whose mode lets group or others write it.
void WritableByOthers(const std::string& dir, std::vector<std::string>* found) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat sb;
    if (lstat(path.c_str(), &sb) != 0) continue;
    if (!S_ISLNK(sb.st_mode) && (sb.st_mode & 022)) found->push_back(path);
    if (S_ISDIR(sb.st_mode)) WritableByOthers(path, found);
  }
  closedir(d);
}

TEST(ServiceFiles, StartedUnderUmaskZeroLeavesNothingWritableByOthers) {
  kt::RunResult r = kt::Run({"sh", "-c", "umask 000 && exec \"$0\" -d serialemulation", Kelsvc()}, 10000);
  ASSERT_EQ(r.out, kStarted);
  ASSERT_TRUE(svc::WaitSocket(10000));
  pid_t worker = svc::PidFromFile();
  pid_t monitor = svc::ParentOf(worker);

  std::vector<std::string> found;
  WritableByOthers("/run", &found);
  EXPECT_EQ(found, std::vector<std::string>{});
  struct stat sb;
  ASSERT_EQ(stat(kPidFile.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(svc::kSocket.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  kt::Run({Kelsvc(), "-s"}, 15000);
  kt::Kill(worker);
  kt::Kill(monitor);
}

// A link planted at the PID file's path is not followed: the worker refuses
// to run rather than write through it, and the link's target is untouched
// (or not created, for a dangling link).
TEST(ServiceFiles, LinkAtPidFilePathIsNotFollowed) {
  const std::string target = "/run/target";
  for (bool targetExists : {true, false}) {
    SCOPED_TRACE(targetExists ? "link to a file" : "dangling link");
    unlink(target.c_str());
    unlink(kPidFile.c_str());
    if (targetExists) {
      ASSERT_TRUE(kt::WriteFile(target, "precious\n"));
      ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    }
    ASSERT_EQ(symlink(target.c_str(), kPidFile.c_str()), 0);

    kt::RunResult r = kt::Run({Kelsvc(), "-e"}, 10000);
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(kt::FileExists(svc::kSocket)) << "the relay started";
    if (targetExists) {
      EXPECT_EQ(kt::ReadFile(target), "precious\n");
      struct stat sb;
      ASSERT_EQ(stat(target.c_str(), &sb), 0);
      EXPECT_EQ(sb.st_mode & 0777, 0600u);
    } else {
      EXPECT_FALSE(kt::FileExists(target));
    }
  }
}

}  // namespace
