// kelsvc as a process against faulty cards and faulty clients: the relay
// recovers from a card that goes away, no card or client can stall it or
// keep the worker from stopping, answers reach only the client that waits
// for them, and library-style clients are never refused while slots are free.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proc_util.h"
#include "relay_test_util.h"
#include "svc_util.h"

namespace {

using rt::Bytes;

const char kCardLink[] = "/run/kelcard";

Bytes Command(const std::string& text, uint8_t id, uint8_t typeFlags = 0x50) {
  std::string body = text;
  body.push_back('\0');
  return rt::Spcmp(typeFlags, id, body);
}

// One library-style call: connect, one request, its answer, close notice,
// close. True when an answer (a response frame) came back.
bool Call(const std::string& text, uint8_t id, int timeoutMs) {
  rt::LocalClient c;
  if (!c.Connect()) return false;
  rt::LocalFrame f;
  bool answered = c.SendRequest(Command(text, id)) && c.ReadFrame(&f, timeoutMs) && f.kind == 2;
  c.SendRaw(rt::Frame(0, {}));
  return answered;
}

// CPU time (user + system, all threads) of a process, in clock ticks.
long CpuTicks(pid_t pid) {
  std::string stat = kt::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return -1;
  long utime = 0, stime = 0;
  // Fields after the command name start with the state (field 3); utime and
  // stime are fields 14 and 15.
  if (sscanf(stat.c_str() + at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime,
             &stime) != 2)
    return -1;
  return utime + stime;
}

void SleepMs(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The worker, ended by SIGINT within limitMs (killed otherwise).
bool SigintEndsWithin(pid_t pid, int limitMs, long long* took) {
  long long t0 = kt::NowMs();
  kill(pid, SIGINT);
  bool ended = kt::WaitExit(pid, limitMs);
  *took = kt::NowMs() - t0;
  if (!ended) kt::Kill(pid);
  return ended;
}

class ServiceFaults : public ::testing::Test {
 protected:
  void TearDown() override {
    if (m_pid > 0) kt::Kill(m_pid);
  }
  void StartOn(const std::string& device) {
    m_pid = svc::StartService({"-f", "-d", device});
    ASSERT_TRUE(svc::WaitSocket(5000)) << svc::ServiceOutput();
  }
  pid_t m_pid = -1;
};

// The card goes away (its side of the line closed) and a new one takes its
// place 5 s later: requests fail meanwhile, the worker idles, and requests
// flow again without a restart.
TEST_F(ServiceFaults, RelayComesBackWhenTheCardReturns) {
  svc::Sim sim({"--link", kCardLink, "--hangup-mode", "relink", "--relink-delay-ms", "5000"});
  StartOn(kCardLink);
  ASSERT_TRUE(sim.WaitCommands("getevents", 1, 10000));  // nothing ordinary left at the card
  ASSERT_TRUE(Call("getniccfg", 1, 5000));
  sim.Control("hangup");
  ASSERT_TRUE(kt::WaitFor([] { return kt::ReadFile(svc::Sim::kLog).find("hanging up") != std::string::npos; },
                          5000));
  ASSERT_TRUE(kt::WaitFor([] { return !Call("getniccfg", 2, 500); }, 5000, 100))
      << kt::ReadFile(svc::Sim::kLog) << svc::ServiceOutput();
  ASSERT_TRUE(kt::WaitFor([] { return !kt::FileExists(svc::kSocket); }, 5000)) << "relay not reset";

  long ticks = CpuTicks(m_pid);
  long long t0 = kt::NowMs();
  SleepMs(2500);
  EXPECT_FALSE(Call("getniccfg", 3, 500));
  long used = CpuTicks(m_pid) - ticks;
  double share = 100.0 * used * (1000.0 / sysconf(_SC_CLK_TCK)) / (kt::NowMs() - t0);
  EXPECT_LT(share, 1.0) << "CPU while the link is down: " << share << " %";

  EXPECT_TRUE(kt::WaitFor([] { return Call("getniccfg", 4, 2000); }, 25000, 200))
      << svc::ServiceOutput();
  EXPECT_TRUE(kt::IsAlive(m_pid));
  // One line per failed try, the tries a growing pause apart.
  size_t tries = Count(svc::ServiceOutput(), "Failed on attempt to open device");
  EXPECT_GE(tries, 2u);
  EXPECT_LE(tries, 6u);
}

// A card side that stops reading: the line fills up and a write can never
// finish; SIGINT still ends the worker promptly.
TEST_F(ServiceFaults, SigintEndsTheWorkerWhenTheCardStopsReading) {
  svc::Pty pty;  // its card side is never read
  StartOn(pty.Slave());
  rt::LocalClient c;
  ASSERT_TRUE(c.Connect());
  // Event-wait requests do not wait for one another: they go onto the line
  // back to back until it takes no more.
  for (uint8_t id = 0; id < 8; ++id) ASSERT_TRUE(c.SendRequest(Command(std::string(16000, 'f'), id, 0x58)));
  SleepMs(1500);
  long long took = 0;
  EXPECT_TRUE(SigintEndsWithin(m_pid, 3000, &took)) << "still running after " << took << " ms";
  m_pid = -1;
}

// A client that sends requests and never reads its answers: once its socket
// is full it is dropped, and another client is served meanwhile.
TEST_F(ServiceFaults, AClientThatNeverReadsDoesNotHoldUpAnother) {
  svc::Sim sim({"--match", "bigreply", "--reply-len", "16000"});
  StartOn(sim.Pty());
  rt::LocalClient deaf;
  ASSERT_TRUE(deaf.Connect());
  for (uint8_t id = 0; id < 60; ++id) ASSERT_TRUE(deaf.SendRequest(Command("bigreply", id)));
  SleepMs(3000);  // its answers have long filled its socket
  int answered = 0;
  while (answered < 100 && Call("getniccfg", static_cast<uint8_t>(answered), 5000)) ++answered;
  EXPECT_EQ(100, answered);
  EXPECT_TRUE(deaf.WaitClosed(5000)) << "the client that never reads is still connected";
}

// Truncated headers five times a second (left open or closed at once) while
// a good client makes 50 calls: they all succeed in about their usual time.
TEST_F(ServiceFaults, TruncatedHeadersDoNotSlowDownAGoodClient) {
  svc::Sim sim;
  StartOn(sim.Pty());
  auto fiftyCalls = [] {
    int answered = 0;
    while (answered < 50 && Call("getniccfg", static_cast<uint8_t>(answered), 5000)) ++answered;
    return answered;
  };
  long long t0 = kt::NowMs();
  ASSERT_EQ(50, fiftyCalls());
  long long usual = kt::NowMs() - t0;

  std::atomic<int> stop(0);
  const Bytes frame = rt::Frame(2, Command("getniccfg", 9));
  std::thread attacker([&] {
    std::vector<std::unique_ptr<rt::LocalClient>> open;
    for (int n = 0; !stop; ++n) {
      std::unique_ptr<rt::LocalClient> c(new rt::LocalClient);
      if (c->Connect()) c->SendRaw(Bytes(frame.begin(), frame.begin() + 6));
      if (n % 2 == 0) open.push_back(std::move(c));  // the others close at once
      SleepMs(200);
    }
  });
  SleepMs(2000);  // the attack is under way
  t0 = kt::NowMs();
  int answered = fiftyCalls();
  long long loaded = kt::NowMs() - t0;
  stop = 1;
  attacker.join();
  EXPECT_EQ(50, answered);
  EXPECT_LE(loaded, std::max(3 * usual, usual + 2000)) << "usual " << usual << " ms";
}

// A card that talks without framing (a boot console) for 60 s: the worker
// still stops at SIGINT, and requests are answered meanwhile.
TEST_F(ServiceFaults, SigintEndsTheWorkerWhileTheCardTalksWithoutFraming) {
  svc::Sim sim({"--noise-ms", "70000"});
  StartOn(sim.Pty());
  long long start = kt::NowMs();
  int answered = 0, calls = 0;
  while (kt::NowMs() - start < 60000) {
    answered += Call("getniccfg", static_cast<uint8_t>(calls), 5000) ? 1 : 0;
    ++calls;
    SleepMs(1000);
  }
  EXPECT_EQ(calls, answered);
  long long took = 0;
  EXPECT_TRUE(SigintEndsWithin(m_pid, 3000, &took)) << "still running after " << took << " ms";
  m_pid = -1;
}

// The card answers a request with the wrong msgID, naming the next client's
// slot: that client, idle or waiting for an event poll, receives nothing.
TEST_F(ServiceFaults, AWrongMsgIdAnswerReachesNoOtherClient) {
  svc::Sim sim({"--wrong-msgid", "--match", "getniccfg", "--hold-ms", "55000"});
  StartOn(sim.Pty());
  ASSERT_TRUE(sim.WaitCommands("getevents", 1, 10000));  // the event thread's client is settled
  rt::LocalClient a, b;
  ASSERT_TRUE(a.Connect() && b.Connect());
  ASSERT_FALSE(a.RoundTrip(Command("getoid -G 16 -O 2", 1), 3000).empty());
  ASSERT_FALSE(b.RoundTrip(Command("getoid -G 16 -O 2", 2), 3000).empty());
  std::vector<svc::SimMessage> seen = sim.Commands("getoid");
  ASSERT_EQ(2u, seen.size());
  ASSERT_EQ(seen[0].bytes[3] + 1, seen[1].bytes[3]) << "the clients' slots are not neighbours";

  // b may get the card's answer to its own poll, never a's answer.
  auto receivesAsAnswer = [&b] {
    rt::LocalFrame f;
    if (!b.ReadFrame(&f, 1500)) return false;
    return std::string(f.payload.begin(), f.payload.end()).find("IPADDR") != std::string::npos;
  };
  ASSERT_TRUE(a.SendRequest(Command("getniccfg", 3)));  // answered to b's slot
  EXPECT_FALSE(receivesAsAnswer()) << "b, idle, received a's answer";
  ASSERT_TRUE(b.SendRequest(Command("getevents -t30", 4, 0x58)));  // held by the card
  ASSERT_TRUE(sim.WaitCommands("getevents", 2, 3000));
  ASSERT_TRUE(a.SendRequest(Command("getniccfg", 5)));
  EXPECT_FALSE(receivesAsAnswer()) << "b, waiting for an event, received a's answer";
  EXPECT_GE(Count(svc::ServiceOutput(), "Invalid msgID[" + std::to_string(seen[1].bytes[3]) + "]"), 2u);
}

// A clean stop while the card holds the event thread's poll logs no error.
TEST_F(ServiceFaults, ACleanStopDuringAHeldPollLogsNoError) {
  svc::Sim sim;
  StartOn(sim.Pty());
  ASSERT_TRUE(sim.WaitCommands("getevents", 1, 10000));
  SleepMs(500);
  long long took = 0;
  ASSERT_TRUE(SigintEndsWithin(m_pid, 5000, &took));
  m_pid = -1;
  EXPECT_TRUE(svc::FilesRemoved());
  std::string out = svc::ServiceOutput();
  EXPECT_EQ(std::string::npos, out.find("ERROR:")) << out;
}

// Library-style clients (connect, one request, close) in parallel loops for
// 30 s: a client that has left frees its slot at once, so none is refused.
class ParallelLoops : public ServiceFaults, public ::testing::WithParamInterface<int> {};

TEST_P(ParallelLoops, NoCallIsRefused) {
  svc::Sim sim;
  StartOn(sim.Pty());
  std::atomic<int> calls(0), refused(0);
  long long end = kt::NowMs() + 30000;
  std::vector<std::thread> loops;
  for (int i = 0; i < GetParam(); ++i) {
    loops.emplace_back([&, i] {
      while (kt::NowMs() < end) {
        ++calls;
        if (!Call("getniccfg", static_cast<uint8_t>(i), 20000)) ++refused;
      }
    });
  }
  for (std::thread& t : loops) t.join();
  EXPECT_GT(calls.load(), GetParam());
  EXPECT_EQ(0, refused.load()) << "of " << calls.load() << " calls";
  EXPECT_EQ(std::string::npos, svc::ServiceOutput().find("Failed to add new client"));
}

INSTANTIATE_TEST_SUITE_P(Clients, ParallelLoops, ::testing::Values(32, 62));

}  // namespace
