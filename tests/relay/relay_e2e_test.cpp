// The relay end to end, in process: DMessageServer on the loopback link or on
// a pseudo-terminal whose other side the test plays as the card, with real
// local clients speaking the local frame.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <poll.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "message_server.h"
#include "os_common_svc.h"
#include "proc_util.h"
#include "relay_test_util.h"

namespace {

using rt::Bytes;

// The socket's directory. The stop and failed-start cases check that it is gone.
const char kSocketDir[] = "/var/run/kelsvc";

class RelayEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The relay writes to clients that may already be closed. Ignoring SIGPIPE keeps that from
    // ending the process.
    signal(SIGPIPE, SIG_IGN);
    // -1 sets every bit of both masks, so all trace output shows during these runs.
    OSCommonTraceLogSetLevel(-1);
    OSCommonTraceLogSetComponent(-1);
    // The reset flag is process-wide. Clearing it in both SetUp and TearDown keeps the reset case
    // from affecting others, even when it fails.
    bKelResetInProgress = 0;
  }
  void TearDown() override {
    // StopServer on a relay that is not running returns -1, so TearDown only stops a running
    // relay.
    if (m_server.IsRunning()) m_server.StopServer(1);
    bKelResetInProgress = 0;
  }

  int Start(const std::string& device) {
    // StartServer takes a writable char*, so the name is copied into a NUL-terminated buffer of
    // its own.
    std::vector<char> name(device.begin(), device.end());
    name.push_back('\0');
    return m_server.StartServer(name.data());
  }
  void StartEmulation() { ASSERT_EQ(0, Start("serialemulation")); }
  // Starts the relay on a fresh card; the fixture keeps the card until the
  // relay has stopped (a card that hangs up first is a test of its own).
  rt::PtyCard& StartOnCard() {
    // The card is a fixture member, so it is destroyed after TearDown has stopped the relay.
    m_card.reset(new rt::PtyCard);
    // EXPECT is used because ASSERT needs a void function, and this one returns a reference.
    EXPECT_TRUE(m_card->ok());
    EXPECT_EQ(0, Start(m_card->SlavePath()));
    return *m_card;
  }

  DMessageServer m_server;
  std::unique_ptr<rt::PtyCard> m_card;
};

// ----------------------------------------------------------------------------
// Loopback

TEST_F(RelayEndToEnd, EmulationEchoesWithTheClientsOwnMsgIdAndChecksum) {
  StartEmulation();
  rt::LocalClient client;
  ASSERT_TRUE(client.Connect());
  for (uint8_t id : {0x00, 0x77, 0xFF}) {
    // The explicit length 10 keeps the trailing NUL in the payload.
    Bytes request = rt::Spcmp(0x50, id, std::string("getniccfg\0", 10));
    Bytes answer = client.RoundTrip(request, 2000);
    // The answer carries the client's own msg ID back. Out to the card, byte 3 holds the
    // connection index instead, as the card cases check.
    EXPECT_EQ(request, answer) << "msgID " << int(id);
    EXPECT_TRUE(rt::ChecksumOk(answer));
  }
}

// Each bad frame drops its own client; a client beside it is served on.
TEST_F(RelayEndToEnd, BadFramesDropThatClientOnly) {
  StartEmulation();
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"wrong signature", rt::Frame(2, rt::Spcmp(0x50, 1, "x"), 0x12345678u)},
      {"longer than 16389", rt::Frame(2, Bytes(16390, 0x41))},
      {"close notice", rt::Frame(0, {})},
  };
  rt::LocalClient bystander;
  ASSERT_TRUE(bystander.Connect());
  for (const auto& c : cases) {
    rt::LocalClient bad;
    ASSERT_TRUE(bad.Connect());
    // A first round trip proves the client was placed and served before the bad frame arrives.
    ASSERT_FALSE(bad.RoundTrip(rt::Spcmp(0x50, 2, "ping"), 2000).empty()) << c.first;
    ASSERT_TRUE(bad.SendRaw(c.second));
    EXPECT_TRUE(bad.WaitClosed(2000)) << c.first;
    Bytes request = rt::Spcmp(0x30, 3, "obj");
    EXPECT_EQ(request, bystander.RoundTrip(request, 2000)) << c.first;
  }
}

TEST_F(RelayEndToEnd, WrongChecksumGetsNoAnswerAndTheRelayGoesOn) {
  StartEmulation();
  rt::LocalClient client;
  ASSERT_TRUE(client.Connect());
  Bytes bad = rt::Spcmp(0x50, 5, "getniccfg");
  // Flipping the lowest bit of the last byte, the checksum, makes the checksum wrong.
  bad.back() ^= 0x01;
  ASSERT_TRUE(client.SendRequest(bad));
  EXPECT_TRUE(client.Silent(500));
  Bytes good = rt::Spcmp(0x50, 6, "getniccfg");
  EXPECT_EQ(good, client.RoundTrip(good, 2000));
}

TEST_F(RelayEndToEnd, SixtyThreeClientsConnectTheSixtyFourthIsClosed) {
  StartEmulation();
  std::vector<std::unique_ptr<rt::LocalClient>> clients;
  for (int i = 0; i < 63; ++i) {
    clients.emplace_back(new rt::LocalClient);
    ASSERT_TRUE(clients.back()->Connect());
    Bytes request = rt::Spcmp(0x50, static_cast<uint8_t>(i), "n");
    // Each of the 63 clients is proven placed by a round trip with its own msg ID, 0 to 62.
    ASSERT_EQ(request, clients.back()->RoundTrip(request, 2000)) << "client " << i;
  }
  rt::LocalClient extra;
  ASSERT_TRUE(extra.Connect());
  // The 64th client is accepted and then closed. The first client is still served afterwards.
  EXPECT_TRUE(extra.WaitClosed(3000));
  Bytes request = rt::Spcmp(0x50, 99, "still here");
  EXPECT_EQ(request, clients.front()->RoundTrip(request, 2000));
}

TEST_F(RelayEndToEnd, StopServerTwiceAndNothingLeftBehind) {
  StartEmulation();
  rt::LocalClient client;
  ASSERT_TRUE(client.Connect());
  ASSERT_FALSE(client.RoundTrip(rt::Spcmp(0x50, 1, "x"), 2000).empty());
  // The first stop returns 0. The second, at the end, returns -1.
  EXPECT_EQ(0, m_server.StopServer(1));
  EXPECT_EQ(0, m_server.IsRunning());
  EXPECT_TRUE(client.WaitClosed(1000));
  EXPECT_FALSE(kt::FileExists(rt::kSocketPath));
  EXPECT_FALSE(kt::FileExists(kSocketDir));
  EXPECT_EQ(-1, m_server.StopServer(1));
}

// The service's own shutdown passes 0: it must still not destroy a thread
// object under its thread (the sanitizers watch this one), even with
// requests under way.
TEST_F(RelayEndToEnd, StopServerWithoutWaitDuringTraffic) {
  // Five fresh starts give the stop-during-traffic race more chances to show. The 50 ms sleep lets
  // traffic begin.
  for (int round = 0; round < 5; ++round) {
    StartEmulation();
    std::atomic<int> stop(0);
    std::thread traffic([&] {
      rt::LocalClient c;
      while (!stop && c.Connect()) c.RoundTrip(rt::Spcmp(0x50, 1, "load"), 200);
    });
    OSCommonSleep(50);
    // The thread keeps connecting until its connect fails after the stop, or until the stop flag
    // is set.
    EXPECT_EQ(0, m_server.StopServer(0));
    stop = 1;
    traffic.join();
    EXPECT_FALSE(kt::FileExists(rt::kSocketPath));
  }
}

struct BadStart {
  const char* name;
  std::string device;
  int result;
};

TEST_F(RelayEndToEnd, FailedStartLeavesNothingBehind) {
  // "/dev/" has 5 characters. PATH_MAX - 6 x's make PATH_MAX - 1 characters, which leaves room for
  // the terminator, so the start fails with -1 only because the device is missing. PATH_MAX - 5
  // x's make PATH_MAX characters, which is refused with -3.
  const std::vector<BadStart> cases = {
      {"missing device", "/dev/kel-no-such-device", -1},
      {"PATH_MAX - 1 characters (accepted, missing)", "/dev/" + std::string(PATH_MAX - 6, 'x'), -1},
      {"PATH_MAX characters", "/dev/" + std::string(PATH_MAX - 5, 'x'), -3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result, Start(c.device)) << c.name;
    EXPECT_EQ(0, m_server.IsRunning()) << c.name;
    EXPECT_FALSE(kt::FileExists(kSocketDir)) << c.name;
  }
  // A null name gives -3. A relay that only ever failed to start gives -1 on stop.
  EXPECT_EQ(-3, m_server.StartServer(nullptr));
  EXPECT_EQ(-1, m_server.StopServer(1));
}

// ----------------------------------------------------------------------------
// A card the test plays on a pseudo-terminal

TEST_F(RelayEndToEnd, CardSeesOnlyByteThreeAndChecksumChanged) {
  rt::PtyCard& card = StartOnCard();
  rt::LocalClient client;
  ASSERT_TRUE(client.Connect());
  // The explicit length 12 keeps the three trailing bytes, which must reach the card unchanged
  // like the rest.
  Bytes request = rt::Spcmp(0x50, 0xA5, std::string("getniccfg\x02\x03\x1b", 12));
  ASSERT_TRUE(client.SendRequest(request));
  Bytes seen;
  ASSERT_TRUE(card.ReadRequest(&seen, 2000));
  ASSERT_EQ(request.size(), seen.size());
  for (size_t i = 0; i < request.size(); ++i) {
    // Byte 3 carries the connection index, and the last byte carries the recomputed checksum.
    // Every other byte must match.
    if (i != 3 && i != request.size() - 1) {
      EXPECT_EQ(request[i], seen[i]) << "byte " << i;
    }
  }
  // Connection indexes start at 1, so byte 3 is never 0.
  EXPECT_NE(0, seen[3]);
  EXPECT_TRUE(rt::ChecksumOk(seen));
  ASSERT_TRUE(card.Answer(seen, "eth0"));
  rt::LocalFrame frame;
  ASSERT_TRUE(client.ReadFrame(&frame, 2000));
  // The answer arrives as a kind 2 frame with the client's own msg ID restored.
  EXPECT_EQ(2u, frame.kind);
  EXPECT_EQ(rt::Response(request, "eth0"), frame.payload);
}

// Same wrap as the table's slots: from 63 back to 1, skipping 0.
int NextIndex(int i) { return i + 1 >= 64 ? 1 : i + 1; }

TEST_F(RelayEndToEnd, IndexesRotate) {
  rt::PtyCard& card = StartOnCard();
  // Byte 3 of the request the card sees gives the connection index. Any failure returns -1, which
  // fails the comparisons below.
  auto indexOf = [&](rt::LocalClient& c) -> int {
    Bytes request = rt::Spcmp(0x50, 0x10, "who");
    Bytes seen;
    if (!c.SendRequest(request) || !card.ReadRequest(&seen, 2000)) return -1;
    card.Answer(seen);
    rt::LocalFrame f;
    return c.ReadFrame(&f, 2000) ? seen[3] : -1;
  };
  rt::LocalClient first, second, third;
  ASSERT_TRUE(first.Connect());
  int a = indexOf(first);
  ASSERT_GT(a, 0);
  ASSERT_TRUE(second.Connect());
  EXPECT_EQ(NextIndex(a), indexOf(second));
  // A kind 0 frame is the close notice. Waiting for the close makes sure the index is freed before
  // the third client connects.
  first.SendRaw(rt::Frame(0, {}));  // leaves
  ASSERT_TRUE(first.WaitClosed(2000));
  ASSERT_TRUE(third.Connect());
  EXPECT_EQ(NextIndex(NextIndex(a)), indexOf(third));  // not the freed index
}

// Ordinary requests reach the card one at a time; an event poll neither
// waits for the one at the card nor holds the ones after it.
TEST_F(RelayEndToEnd, OneOrdinaryRequestAtATimeEventWaitPassesAtOnce) {
  rt::PtyCard& card = StartOnCard();
  rt::LocalClient a, b, c, poller;
  ASSERT_TRUE(a.Connect() && b.Connect() && c.Connect() && poller.Connect());
  Bytes first, seen;
  ASSERT_TRUE(a.SendRequest(rt::Spcmp(0x50, 1, "first")));
  // From here on, the first request stays at the card unanswered.
  ASSERT_TRUE(card.ReadRequest(&first, 2000));

  long long sent = kt::NowMs();
  // A poll sent while an ordinary request is at the card.
  ASSERT_TRUE(poller.SendRequest(rt::Spcmp(0x58, 3, "getevents -t30")));
  ASSERT_TRUE(card.ReadRequest(&seen, 2000));
  EXPECT_LT(kt::NowMs() - sent, 500) << "the event poll waited for the request at the card";
  EXPECT_EQ(0x58, seen[0]);

  ASSERT_TRUE(b.SendRequest(rt::Spcmp(0x50, 2, "second")));
  // For 700 ms nothing arrives, so the second ordinary request is held.
  EXPECT_FALSE(card.ReadRequest(&seen, 700)) << "a second ordinary request passed the first";
  ASSERT_TRUE(card.Answer(first));
  sent = kt::NowMs();
  ASSERT_TRUE(card.ReadRequest(&seen, 2000));
  EXPECT_LT(kt::NowMs() - sent, 500) << "the held request should follow the answer at once";
  // The text sits between the 4-byte head and the checksum byte.
  EXPECT_EQ("second", std::string(seen.begin() + 4, seen.end() - 1));
  ASSERT_TRUE(card.Answer(seen));
  rt::LocalFrame f;
  EXPECT_TRUE(a.ReadFrame(&f, 2000));
  EXPECT_TRUE(b.ReadFrame(&f, 2000));

  // The poll is still at the card, unanswered: it holds nobody back.
  sent = kt::NowMs();
  ASSERT_TRUE(c.SendRequest(rt::Spcmp(0x50, 4, "third")));
  ASSERT_TRUE(card.ReadRequest(&seen, 2000));
  // The unanswered poll does not hold back "third".
  EXPECT_LT(kt::NowMs() - sent, 500);
}

TEST_F(RelayEndToEnd, SilentCardLetsTheNextRequestThroughAfterAboutFiveSeconds) {
  rt::PtyCard& card = StartOnCard();
  rt::LocalClient a, b;
  ASSERT_TRUE(a.Connect() && b.Connect());
  Bytes seen;
  ASSERT_TRUE(a.SendRequest(rt::Spcmp(0x50, 1, "never answered")));
  ASSERT_TRUE(card.ReadRequest(&seen, 2000));
  long long sent = kt::NowMs();
  ASSERT_TRUE(b.SendRequest(rt::Spcmp(0x50, 2, "next")));
  // The 8000 ms bound outlasts the expected hold of 5000 to 6500 ms.
  ASSERT_TRUE(card.ReadRequest(&seen, 8000));
  long long held = kt::NowMs() - sent;
  EXPECT_GE(held, 5000);
  EXPECT_LE(held, 6500);
}

TEST_F(RelayEndToEnd, IdleClientDroppedAfterTenSecondsOneWaitingOnTheCardIsNot) {
  rt::PtyCard& card = StartOnCard();
  rt::LocalClient waiting, idle;
  ASSERT_TRUE(waiting.Connect() && idle.Connect());
  long long start = kt::NowMs();
  Bytes seen;
  ASSERT_TRUE(waiting.SendRequest(rt::Spcmp(0x50, 1, "slow")));
  ASSERT_TRUE(card.ReadRequest(&seen, 2000));
  // The idle client gets a 9.5 to 12 s window around the ten-second limit, measured from about the
  // time it connected.
  ASSERT_TRUE(idle.WaitClosed(13000));
  long long idleFor = kt::NowMs() - start;
  EXPECT_GE(idleFor, 9500);
  EXPECT_LE(idleFor, 12000);
  // The waiting client is still connected past the idle limit, because its request is at the card.
  EXPECT_FALSE(waiting.WaitClosed(1500));
  ASSERT_TRUE(card.Answer(seen));
  rt::LocalFrame f;
  EXPECT_TRUE(waiting.ReadFrame(&f, 2000));
}

TEST_F(RelayEndToEnd, ResetInProgressAnswersMinusTenAndTheCardSeesNothing) {
  rt::PtyCard& card = StartOnCard();
  rt::LocalClient client;
  ASSERT_TRUE(client.Connect());
  // The flag is set after the client connected. The next request is answered with the status
  // below.
  bKelResetInProgress = 1;
  ASSERT_TRUE(client.SendRequest(rt::Spcmp(0x50, 1, "getniccfg")));
  rt::LocalFrame f;
  ASSERT_TRUE(client.ReadFrame(&f, 2000));
  // A kind 1 frame with status -10, the same shape as SendStatusToClient produces.
  EXPECT_EQ(rt::Frame(1, {0xF6, 0xFF, 0xFF, 0xFF}), rt::Frame(f.kind, f.payload, f.signature));
  Bytes seen;
  EXPECT_FALSE(card.ReadRequest(&seen, 500));
  bKelResetInProgress = 0;
  ASSERT_TRUE(client.SendRequest(rt::Spcmp(0x50, 2, "getniccfg")));
  EXPECT_TRUE(card.ReadRequest(&seen, 2000));
}

// Watches the slave device for the relay closing and reopening it.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path) {
    // The watch is non-blocking, so a read after poll never blocks. IN_CLOSE_WRITE reports a close
    // of a descriptor opened for writing, and IN_OPEN reports any open.
    m_fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    inotify_add_watch(m_fd, path.c_str(), IN_OPEN | IN_CLOSE_WRITE);
  }
  ~OpenWatch() { close(m_fd); }
  // True once a close followed by an open was seen within timeoutMs.
  bool SawReopen(int timeoutMs) {
    // Polls in 50 ms steps until the deadline. An open counts only after a close was seen, so the
    // relay's first open does not match.
    long long deadline = kt::NowMs() + timeoutMs;
    bool closed = false;
    while (kt::NowMs() < deadline) {
      pollfd pfd{m_fd, POLLIN, 0};
      if (poll(&pfd, 1, 50) <= 0) continue;
      alignas(inotify_event) char buf[4096];
      ssize_t n = read(m_fd, buf, sizeof buf);
      // Events vary in length: a fixed header plus ev->len name bytes. Stepping by both walks the
      // buffer.
      for (ssize_t i = 0; i < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + i);
        if (ev->mask & IN_CLOSE_WRITE) closed = true;
        if ((ev->mask & IN_OPEN) && closed) return true;
        i += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return false;
  }

 private:
  int m_fd;
};

TEST_F(RelayEndToEnd, ThreeUnknownMsgIdsInARowResetTheSerialLink) {
  rt::PtyCard& card = StartOnCard();
  OpenWatch watch(card.SlavePath());
  rt::LocalClient client;
  ASSERT_TRUE(client.Connect());
  Bytes seen;
  ASSERT_TRUE(client.SendRequest(rt::Spcmp(0x50, 7, "getniccfg")));
  ASSERT_TRUE(card.ReadRequest(&seen, 2000));
  // This answer-shaped message carries msg ID 0, which no connection index has.
  Bytes stray = rt::Spcmp(0x60, 0, std::string(4, '\0') + "nobody");
  // Two strays, a routed answer, two strays: never three in a row.
  ASSERT_TRUE(card.Send(stray) && card.Send(stray) && card.Answer(seen));
  rt::LocalFrame f;
  ASSERT_TRUE(client.ReadFrame(&f, 2000));
  ASSERT_TRUE(card.Send(stray) && card.Send(stray));
  // The routed answer broke the run, so two strays in a row do not reset the link.
  EXPECT_FALSE(watch.SawReopen(700));
  ASSERT_TRUE(card.Send(stray));
  // A third stray in a row makes the relay close the device and open it again.
  EXPECT_TRUE(watch.SawReopen(3000));
  // The link works after the reset.
  Bytes request = rt::Spcmp(0x50, 8, "again");
  ASSERT_TRUE(client.SendRequest(request));
  ASSERT_TRUE(card.ReadRequest(&seen, 2000));
  ASSERT_TRUE(card.Answer(seen, "fine"));
  ASSERT_TRUE(client.ReadFrame(&f, 2000));
  EXPECT_EQ(rt::Response(request, "fine"), f.payload);
}

ino_t SocketInode() {
  struct stat sb;
  // 0 means the socket file is missing. The inode tells a new socket file from the old one.
  return stat(rt::kSocketPath, &sb) == 0 ? sb.st_ino : 0;
}

// The relay runs on a link name that the test can point at a fresh card.
class RelinkableCard {
 public:
  // The relay opens the link's path, so after Relink a reopen reaches the fresh card.
  RelinkableCard() : m_link("/run/kelcard") { Relink(); }
  ~RelinkableCard() { unlink(m_link.c_str()); }
  void Relink() {
    m_card.reset(new rt::PtyCard);
    // symlink fails when the link already exists, so the old link is removed first.
    unlink(m_link.c_str());
    symlink(m_card->SlavePath().c_str(), m_link.c_str());
  }
  rt::PtyCard& card() { return *m_card; }
  const std::string& link() const { return m_link; }

 private:
  std::string m_link;
  std::unique_ptr<rt::PtyCard> m_card;
};

TEST_F(RelayEndToEnd, SerialWriteFailureDisconnectsEveryClientAndTheRelayComesBack) {
  RelinkableCard line;
  ASSERT_EQ(0, Start(line.link()));
  rt::LocalClient a, b;
  ASSERT_TRUE(a.Connect() && b.Connect());
  Bytes seen;
  ASSERT_TRUE(a.SendRequest(rt::Spcmp(0x50, 1, "one")));
  ASSERT_TRUE(line.card().ReadRequest(&seen, 2000));
  ASSERT_TRUE(line.card().Answer(seen));
  rt::LocalFrame f;
  ASSERT_TRUE(a.ReadFrame(&f, 2000));

  // IsRunning() must read 1 all through the reset.
  std::atomic<int> notRunning(0), watching(1);
  // Checks IsRunning about once a millisecond and records any 0 it sees.
  std::thread watcher([&] {
    while (watching) {
      if (!m_server.IsRunning()) notRunning = 1;
      OSCommonSleep(1);
    }
  });
  // If an ASSERT returns early, Joiner clears the flag and joins the thread. A std::thread
  // destroyed while still joinable would call std::terminate.
  struct Joiner {
    std::atomic<int>& flag;
    std::thread& thread;
    ~Joiner() {
      flag = 0;
      if (thread.joinable()) thread.join();
    }
  } joiner{watching, watcher};
  ino_t before = SocketInode();
  // Closing the master makes the relay's next serial write fail.
  line.card().CloseMaster();  // the card hangs up: the next write fails
  ASSERT_TRUE(b.SendRequest(rt::Spcmp(0x50, 2, "lost")));
  EXPECT_TRUE(a.WaitClosed(3000));
  EXPECT_TRUE(b.WaitClosed(3000));
  long long down = kt::NowMs();
  // The link is pointed at a fresh card before the relay reopens the line.
  line.Relink();
  // A new socket replaces the old one (connecting alone could still reach
  // the old listener while the reset stops the threads).
  ASSERT_TRUE(kt::WaitFor([&] { ino_t now = SocketInode(); return now != 0 && now != before; },
                          5000, 5));
  long long back = kt::NowMs() - down;
  rt::LocalClient c;
  ASSERT_TRUE(c.Connect());
  watching = 0;
  watcher.join();
  EXPECT_EQ(0, notRunning.load());
  // The rebuild is expected within 800 to 2500 ms of both clients closing.
  EXPECT_GE(back, 800);
  EXPECT_LE(back, 2500);
  Bytes request = rt::Spcmp(0x50, 3, "after");
  ASSERT_TRUE(c.SendRequest(request));
  ASSERT_TRUE(line.card().ReadRequest(&seen, 2000));
  ASSERT_TRUE(line.card().Answer(seen, "back"));
  ASSERT_TRUE(c.ReadFrame(&f, 2000));
  EXPECT_EQ(rt::Response(request, "back"), f.payload);
  // The relay must let go of the line while `line` still exists.
  EXPECT_EQ(0, m_server.StopServer(1));  // before the card goes
}

// A shutdown that comes while a relay reset is under way waits for it, and
// leaves nothing running behind.
TEST_F(RelayEndToEnd, StopServerDuringAResetLeavesNothingBehind) {
  RelinkableCard line;
  ASSERT_EQ(0, Start(line.link()));
  rt::LocalClient a;
  ASSERT_TRUE(a.Connect());
  line.card().CloseMaster();
  ASSERT_TRUE(a.SendRequest(rt::Spcmp(0x50, 1, "fails")));
  ASSERT_TRUE(a.WaitClosed(3000));  // the reset has stopped the relay
  long long start = kt::NowMs();
  // The stop must wait for the reset under way and still return within 1500 ms.
  EXPECT_EQ(0, m_server.StopServer(0));
  EXPECT_LT(kt::NowMs() - start, 1500);
  EXPECT_EQ(0, m_server.IsRunning());
  OSCommonSleep(1200);  // past the reset's pause: it must not rebuild
  EXPECT_FALSE(kt::FileExists(rt::kSocketPath));
  EXPECT_EQ(0, m_server.IsRunning());
}

}  // namespace

// ----------------------------------------------------------------------------
// The controller simulator on a pseudo-terminal

namespace {

const char kSimLink[] = "/run/kelsim";
const char kSimJsonl[] = "/run/kelsim.jsonl";

class RelayEndToEndSimulator : public RelayEndToEnd {
 protected:
  // Runs the simulator script with its link and log paths and a 120 s limit. The case's extra
  // arguments are added after.
  void StartSimulator(std::vector<std::string> extra) {
    std::vector<std::string> argv = {"python3",     kt::SourcePath("tools/kelsim.py"),
                                     "--link",      kSimLink,
                                     "--jsonl",     kSimJsonl,
                                     "--log",       "/run/kelsim.log",
                                     "--timeout-s", "120"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    unlink(kSimLink);  // left by an earlier case of this process
    unlink(kSimJsonl);
    m_sim = kt::Spawn(argv, "/run/kelsim.out");
    // The relay is started only after the simulator has created the link, waiting up to 10 s.
    ASSERT_TRUE(kt::WaitFor([] { return kt::FileExists(kSimLink); }, 10000));
    ASSERT_EQ(0, Start(kSimLink));
  }
  void TearDown() override {
    RelayEndToEnd::TearDown();  // the relay lets go of the line first
    // The simulator is killed only after the relay has stopped.
    kt::Kill(m_sim);
  }

  // Every request the card received, as raw bytes.
  static std::vector<Bytes> Received() {
    std::vector<Bytes> out;
    std::string log = kt::ReadFile(kSimJsonl);
    // Each "dir": "rx" record's following "hex" field is read two digits at a time until the
    // closing quote. ++at moves the search past the match.
    for (size_t at = 0; (at = log.find("\"dir\": \"rx\"", at)) != std::string::npos; ++at) {
      size_t hex = log.find("\"hex\": \"", at);
      if (hex == std::string::npos) break;
      hex += 8;
      Bytes msg;
      // i + 1 < size stops a record cut off at the end of the file.
      for (size_t i = hex; i + 1 < log.size() && log[i] != '"'; i += 2)
        msg.push_back(static_cast<uint8_t>(std::stoi(log.substr(i, 2), nullptr, 16)));
      out.push_back(msg);
    }
    return out;
  }

  pid_t m_sim = -1;
};

TEST_F(RelayEndToEndSimulator, CardSeesTheClientsBytesWithOnlyIndexAndChecksumChanged) {
  StartSimulator({});
  rt::LocalClient client;
  ASSERT_TRUE(client.Connect());
  Bytes request = rt::Spcmp(0x50, 0xE7, std::string("getniccfg\0", 10));
  Bytes answer = client.RoundTrip(request, 5000);
  ASSERT_GE(answer.size(), 9u);
  EXPECT_EQ(0x60, answer[0]);
  // The card saw another value in byte 3. The relay puts the client's 0xE7 back.
  EXPECT_EQ(0xE7, answer[3]);
  EXPECT_TRUE(rt::ChecksumOk(answer));
  std::vector<Bytes> seen;
  // The log may be written after the answer arrives, so it is read again for up to 2 s.
  ASSERT_TRUE(kt::WaitFor([&] { return !(seen = Received()).empty(); }, 2000));
  ASSERT_EQ(request.size(), seen[0].size());
  for (size_t i = 0; i < request.size(); ++i) {
    if (i != 3 && i != request.size() - 1) {
      EXPECT_EQ(request[i], seen[0][i]) << "byte " << i;
    }
  }
  EXPECT_NE(0xE7, seen[0][3]);
  EXPECT_TRUE(rt::ChecksumOk(seen[0]));
}

TEST_F(RelayEndToEndSimulator, TwentyConcurrentClientsEachGetTheirOwnResponse) {
  const int kClients = 20;
  std::vector<std::string> objects;
  for (int i = 1; i <= kClients; ++i) {
    objects.push_back("--object");
    // Each client's getoid -i value below matches one of these objects, so every answer is told
    // apart by its "client-i" text.
    objects.push_back("30:1:" + std::to_string(i) + "=client-" + std::to_string(i));
  }
  StartSimulator(objects);
  std::vector<std::string> answers(kClients);
  std::vector<std::thread> threads;
  for (int i = 1; i <= kClients; ++i) {
    threads.emplace_back([i, &answers] {
      rt::LocalClient c;
      if (!c.Connect()) return;
      std::string cmd = "getoid -G 30 -O 1 -i " + std::to_string(i);
      // Msg IDs 1 to 20 let each answer's byte 3 be checked against its own client.
      Bytes answer = c.RoundTrip(rt::Spcmp(0x50, static_cast<uint8_t>(i), cmd + '\0'), 15000);
      // An answer counts only when it has the client's ID in byte 3 and a valid checksum. The
      // bytes from 8 up to the checksum are kept.
      if (answer.size() > 9 && answer[3] == i && rt::ChecksumOk(answer))
        answers[i - 1] = std::string(answer.begin() + 8, answer.end() - 1);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 1; i <= kClients; ++i) {
    std::string own = "client-" + std::to_string(i);
    // The client's own text must appear followed by its NUL.
    EXPECT_NE(std::string::npos, answers[i - 1].find(own + '\0')) << "client " << i << " got \""
                                                                  << answers[i - 1] << "\"";
  }
}

}  // namespace
