// The metrics file for node_exporter's textfile collector: nothing without
// KELSVC_METRICS_FILE; with it, a run that moves every family leaves a file
// whose counters match what happened and that promtool accepts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "proc_util.h"
#include "svc_util.h"

namespace {

const std::string kMetricsDir = "/run/metrics";
const std::string kMetricsFile = kMetricsDir + "/kelsvc.prom";
const char kCardLink[] = "/run/kelcard";

// The value of one sample ("name" or "name{label=\"value\"}"), or -1.
long long Sample(const std::string& text, const std::string& sample) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, sample.size() + 1, sample + " ") == 0) return atoll(line.c_str() + sample.size() + 1);
  return -1;
}

long long Now() { return (long long)time(nullptr); }

// Without the setting the service writes nothing at all.
TEST(Metrics, NothingWhenUnset) {
  mkdir(kMetricsDir.c_str(), 0755);
  svc::NotifySocket manager("/run/notify.sock");
  pid_t pid = svc::StartService({"-e"}, {"NOTIFY_SOCKET=/run/notify.sock"});
  ASSERT_EQ(manager.Next(10000), "READY=1") << svc::ServiceOutput();
  usleep(1500 * 1000);
  kt::RunResult ls = kt::Run({"ls", "-A", kMetricsDir});
  EXPECT_EQ(ls.out, "");
  kill(pid, SIGTERM);
  EXPECT_TRUE(kt::WaitExit(pid, 5000));
  kt::Kill(pid);
}

// A metrics directory every local user may write to: there anyone could
// plant a FIFO, a file or a link where the service writes. It is refused
// with one error line (which kelsvc -f prints), and the pings and a stop go
// on whatever a user plants there: the files are written off the thread the
// watchdog depends on.
TEST(Metrics, ADirectoryOthersMayWriteIsRefused) {
  const std::string shared = "/run/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  svc::NotifySocket manager("/run/notify.sock");
  ASSERT_TRUE(manager.Ok());
  pid_t pid = svc::StartService({"-e"}, {"KELSVC_METRICS_FILE=" + shared + "/kelsvc.prom",
                                         "NOTIFY_SOCKET=/run/notify.sock", "WATCHDOG_USEC=2000000"});
  ASSERT_EQ(manager.Next(10000), "READY=1") << svc::ServiceOutput();
  // A local user's FIFO where the temporary would go, open for no reader.
  std::string fifo = shared + "/kelsvc.prom.tmp." + std::to_string(pid);
  kt::RunResult planted = kt::Run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "mkfifo", fifo});
  ASSERT_EQ(planted.status, 0) << planted.err;
  long long start = kt::NowMs();
  std::vector<long long> at;
  while (kt::NowMs() - start < 12000) {  // past the metrics period
    std::string got = manager.NextAny(500);
    if (got == "WATCHDOG=1") at.push_back(kt::NowMs());
  }
  long long longest = 0, from = start;
  for (long long t : at) longest = std::max(longest, t - from), from = t;
  EXPECT_LT(std::max(longest, kt::NowMs() - from), 1900) << at.size() << " pings";
  kill(pid, SIGTERM);
  EXPECT_TRUE(kt::WaitExit(pid, 5000)) << "a stop still stops it";
  kt::Kill(pid);
  std::string out = svc::ServiceOutput();
  const std::string line = "ERROR: [     KelService] File: kel_service/src/service_publisher.cpp, Line ";
  const std::string why = " - metrics file " + shared +
                          "/kelsvc.prom not written (directory writable by others: Operation not permitted)\n";
  size_t first = out.find(line);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find(why, first), std::string::npos) << out;
  EXPECT_EQ(out.find(line, first + 1), std::string::npos) << "said once\n" << out;
  kt::RunResult ls = kt::Run({"ls", "-A", shared});
  EXPECT_EQ(ls.out, "kelsvc.prom.tmp." + std::to_string(pid) + "\n") << "nothing written there";
}

// A hold with requests answered by the relay, a client dropped for a partial
// frame, a shutdown request (whose command fails), a lost line and a
// rebuild, ordinary requests: every family moves, and the counters say so.
TEST(Metrics, EveryFamilyMovesAndPromtoolAccepts) {
  mkdir(kMetricsDir.c_str(), 0755);
  mkdir("/run/fakebin", 0755);
  kt::WriteFile("/run/fakebin/shutdown", "#!/bin/sh\nexit 1\n");
  chmod("/run/fakebin/shutdown", 0755);
  kt::WriteFile("/run/scenario", "0 EVENT=\"quiesce\";\n0 EVENT=\"shutdown\";\n0 EVENT=\"heartbeat\";\n");
  svc::Sim sim({"--link", kCardLink, "--hangup-mode", "relink", "--relink-delay-ms", "2000", "--scenario",
                "/run/scenario"});
  long long started = Now();
  const char* path = getenv("PATH");
  pid_t pid = svc::StartService({"-f", "-d", kCardLink}, {"KELSVC_METRICS_FILE=" + kMetricsFile,
                                                           "PATH=/run/fakebin:" + std::string(path ? path : "/bin")});
  // Written at once on a change of state: the hold beginning.
  ASSERT_TRUE(kt::WaitFor([] { return Sample(kt::ReadFile(kMetricsFile), "kelsvc_hold_active") == 1; }, 15000))
      << kt::ReadFile(kMetricsFile) << svc::ServiceOutput();
  const std::vector<unsigned char> request = svc::CommandMessage("getniccfg", 1);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(svc::Exchange(request, 3000).size(), 16u) << "a status reply";
  int partial = svc::ConnectBy(kt::NowMs() + 2000);
  ASSERT_GE(partial, 0);
  ASSERT_EQ(write(partial, "\xA6\x15", 2), 2);

  // After the hold: the shutdown request and a heartbeat, then the line goes.
  ASSERT_TRUE(kt::WaitFor([] { return Sample(kt::ReadFile(kMetricsFile), "kelsvc_hold_active") == 0; }, 60000));
  ASSERT_TRUE(sim.WaitCommands("getevents", 4, 10000));
  EXPECT_EQ(svc::Exchange(request, 3000).at(4), 2) << "an answer";
  sim.Control("hangup");
  ASSERT_TRUE(kt::WaitFor(
      [&] {
        svc::Exchange(request, 300);
        return Sample(kt::ReadFile(kMetricsFile), "kelsvc_serial_line_up") == 0;
      },
      10000));
  ASSERT_TRUE(kt::WaitFor([] { return Sample(kt::ReadFile(kMetricsFile), "kelsvc_serial_line_up") == 1; }, 20000));
  // The relay's counters reach the file within the 10 s period.
  usleep(11000 * 1000);
  std::string text = kt::ReadFile(kMetricsFile);
  size_t rx = sim.Received().size();
  close(partial);

  long long requests = Sample(text, "kelsvc_requests_relayed_total{type=\"0x05\"}");
  EXPECT_GE(requests, (long long)rx - 1) << text;  // a poll may be on its way to the card
  EXPECT_LE(requests, (long long)rx + 1) << "one may have been lost with the line";
  EXPECT_GE(Sample(text, "kelsvc_answers_returned_total{type=\"0x06\"}"), 6) << text;
  EXPECT_EQ(Sample(text, "kelsvc_status_replies_total{status=\"-10\"}"), 2);
  EXPECT_EQ(Sample(text, "kelsvc_clients_dropped_total{reason=\"partial_frame\"}"), 1);
  EXPECT_GE(Sample(text, "kelsvc_clients_dropped_total{reason=\"closed\"}"), 3);
  EXPECT_EQ(Sample(text, "kelsvc_relay_rebuilds_total"), 1);
  EXPECT_EQ(Sample(text, "kelsvc_serial_line_up"), 1);
  EXPECT_GE(Sample(text, "kelsvc_serial_line_last_change_timestamp_seconds"), started + 45);
  EXPECT_EQ(Sample(text, "kelsvc_hold_active"), 0);
  EXPECT_EQ(Sample(text, "kelsvc_holds_begun_total"), 1);
  EXPECT_EQ(Sample(text, "kelsvc_events_received_total{kind=\"quiesce\"}"), 1);
  EXPECT_EQ(Sample(text, "kelsvc_events_received_total{kind=\"shutdown\"}"), 1);
  EXPECT_EQ(Sample(text, "kelsvc_events_received_total{kind=\"heartbeat\"}"), 1);
  EXPECT_EQ(Sample(text, "kelsvc_events_received_total{kind=\"chkhostinfo\"}"), 0);
  EXPECT_GE(Sample(text, "kelsvc_event_polls_failed_total"), 1) << "the poll lost with the line";
  EXPECT_GE(Sample(text, "kelsvc_last_event_timestamp_seconds"), started + 45);
  EXPECT_EQ(Sample(text, "kelsvc_host_power_requests_total{kind=\"shutdown\"}"), 1);
  EXPECT_EQ(Sample(text, "kelsvc_host_power_requests_total{kind=\"restart\"}"), 0);
  EXPECT_NEAR(Sample(text, "kelsvc_start_time_seconds"), started, 5);
  EXPECT_NE(text.find("kelsvc_build_info{version=\""), std::string::npos);
  struct stat sb;
  ASSERT_EQ(stat(kMetricsFile.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u) << "node_exporter reads it as another user";
  kt::RunResult ls = kt::Run({"ls", "-A", kMetricsDir});
  EXPECT_EQ(ls.out, "kelsvc.prom\n") << "no temporary file left";
  kill(pid, SIGINT);
  EXPECT_TRUE(kt::WaitExit(pid, 5000));
  kt::Kill(pid);

  if (access("/usr/bin/promtool", X_OK) != 0) {
    GTEST_SKIP() << "promtool not installed (Debian package prometheus): format not checked";
  }
  kt::RunResult check = kt::Run({"sh", "-c", "promtool check metrics < " + kMetricsFile});
  EXPECT_EQ(check.status, 0) << check.out << check.err << text;
}

}  // namespace
