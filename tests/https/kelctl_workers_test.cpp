// kelctl's fan-out workers as a user meets them: one worker runs card after
// card and each card's result is the one it would get alone; a worker stuck
// in a card is ended at the card's time-out and replaced; the pool fits the
// descriptor limit, however low, and never spins. Real cards in the test's
// own network namespace: the simulator's network and web faces, and the
// fleet responder (tools/kelcard_net.c) for many addresses at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "https_test_util.h"
#include "net_test_util.h"
#include "proc_util.h"

namespace {

const std::vector<std::string> kPassword = {"KELCTL_PASSWORD=admin"};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A JSON object without its "seconds", which no two runs share.
std::string WithoutSeconds(const std::string& object) {
  size_t at = object.find(", \"seconds\": ");
  return at == std::string::npos ? object : object.substr(0, at);
}

class KelctlWorkers : public ::testing::Test {
 protected:
  std::string Sub(const std::string& name) {
    std::string path = dir.Path() + "/" + name;
    mkdir(path.c_str(), 0700);
    return path;
  }
  kt::RunResult Kelctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kt::BinPath("kelctl"), "-U", "admin"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = kPassword;
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    env.insert(env.end(), {"KELCTL_SYSTEM_CONFIG=" + dir.Path() + "/no-config",
                           "XDG_CONFIG_HOME=" + dir.Path() + "/no-config"});
    return kt::Run(argv, 120000, env);
  }
  // Runs `command` on the cards in one worker, then on each card alone:
  // every card's JSON object is the same both ways. Returns the objects.
  std::vector<std::string> ExpectEachCardItsOwn(const std::vector<std::string>& transport,
                            const std::vector<std::string>& cards,
                            const std::vector<std::string>& command) {
    std::string list;
    for (const std::string& card : cards) list += (list.empty() ? "" : ",") + card;
    std::vector<std::string> args = transport;
    args.insert(args.end(), {"-H", list, "--fanout", "1", "--json"});
    args.insert(args.end(), command.begin(), command.end());
    std::vector<std::string> together = Lines(Kelctl(args).out);
    EXPECT_EQ(cards.size(), together.size());
    if (cards.size() != together.size()) return together;
    for (size_t i = 0; i < cards.size(); ++i) {
      args = transport;
      args.insert(args.end(), {"-H", cards[i], "--json"});
      args.insert(args.end(), command.begin(), command.end());
      kt::RunResult alone = Kelctl(args);
      EXPECT_EQ(WithoutSeconds(alone.out), WithoutSeconds(together[i] + "\n")) << cards[i];
    }
    return together;
  }

  vt::TempDir dir;
  std::vector<std::string> extraEnv;
};

// Over TCP: cards that answer, refuse the login, are not there or have no
// address, one after another in the same worker. A card that fails before
// the library reports a code must not show the code of the card before it.
TEST_F(KelctlWorkers, EachCardOfOneWorkerIsItsOwnOverTcp) {
  nt::NetCard good1(Sub("a")), refusing1(Sub("b")), refusing2(Sub("c")), good2(Sub("d"));
  ASSERT_TRUE(good1.Start("127.0.0.5"));
  ASSERT_TRUE(refusing1.Start("127.0.0.6", {"--net-wrong-password"}));
  ASSERT_TRUE(refusing2.Start("127.0.0.8", {"--net-wrong-password"}));
  ASSERT_TRUE(good2.Start("127.0.0.7"));
  // A list names each card once.
  const std::vector<std::string> cards = {"127.0.0.5", "127.0.0.6", "no-such-card.invalid",
                                          "127.0.0.60", "127.0.0.8", "127.0.0.7"};
  for (const auto& command : std::vector<std::vector<std::string>>{{"status"},
                                                                   {"getoid", "16", "2"}}) {
    SCOPED_TRACE(command[0]);
    ExpectEachCardItsOwn({"-T", "tcp"}, cards, command);
  }
}

// Over HTTPS: a card whose certificate is refused, a self-signed one the
// user pinned and one that refuses the login between cards that answer;
// neither the SID of one card nor the verdict on another reaches the next.
TEST_F(KelctlWorkers, EachCardOfOneWorkerIsItsOwnOverHttps) {
  ht::WebCard good1, selfSigned, pinned, refusing, good2;
  ASSERT_TRUE(good1.Start(Sub("a"), {"--sid", "SID-OF-A"}, 4431));
  ASSERT_TRUE(selfSigned.Start(Sub("b"), {"--cert-mode", "self-signed"}, 4432));
  ASSERT_TRUE(refusing.Start(Sub("c"), {"--password", "other"}, 4433));
  ASSERT_TRUE(good2.Start(Sub("d"), {"--sid", "SID-OF-D"}, 4434));
  ASSERT_TRUE(pinned.Start(Sub("e"), {"--cert-mode", "self-signed"}, 4435));
  // Each card has its own authority; the three that sign are trusted.
  std::string authorities;
  for (const char* card : {"a", "c", "d"}) {
    authorities += kt::ReadFile(dir.Path() + "/" + card + "/certs/ca.pem");
  }
  ASSERT_TRUE(kt::WriteFile(dir.Path() + "/authorities.pem", authorities));
  ASSERT_TRUE(kt::WriteFile(dir.Path() + "/known_cards",
                            "127.0.0.1:4435 " +
                                ht::Fingerprint(dir.Path() + "/e/certs/card.pem") + "\n"));
  extraEnv = {"SSL_CERT_FILE=" + dir.Path() + "/authorities.pem",
              "VIDOZE_KNOWN_CARDS=" + dir.Path() + "/known_cards"};
  std::vector<std::string> objects = ExpectEachCardItsOwn(
      {"-T", "https"},
      {"127.0.0.1:4431", "127.0.0.1:4432", "127.0.0.1:4435", "127.0.0.1:4433", "127.0.0.1:4434"},
      {"status"});
  const char* states[] = {"card-answers", "certificate-refused", "card-answers", "login-refused",
                          "card-answers"};
  for (size_t i = 0; i < objects.size() && i < 5; ++i) {
    EXPECT_EQ(states[i], ht::JsonField(objects[i], "state")) << objects[i];
  }
  // No card was shown a SID another card gave.
  const struct {
    const ht::WebCard* card;
    std::vector<std::string> foreign;
  } seen[] = {{&good1, {"SID-OF-D"}}, {&pinned, {"SID-OF-A", "SID-OF-D"}},
              {&refusing, {"SID-OF-A", "SID-OF-D"}}, {&good2, {"SID-OF-A"}}};
  for (const auto& s : seen) {
    ASSERT_FALSE(s.card->Requests().empty());
    for (const std::string& request : s.card->Requests()) {
      for (const std::string& sid : s.foreign) {
        EXPECT_EQ(std::string::npos, request.find(sid)) << request;
      }
    }
  }
}

// A card that logs in and then says nothing holds its worker until the
// card's time-out; the worker is ended and a new one takes the cards after
// it, which all answer. With one worker, nothing else could have run them.
TEST_F(KelctlWorkers, StuckWorkerIsEndedAndReplaced) {
  nt::NetCard silent(Sub("s")), good1(Sub("a")), good2(Sub("b"));
  ASSERT_TRUE(silent.Start("127.0.0.7", {"--net-silent-login"}));
  ASSERT_TRUE(good1.Start("127.0.0.5"));
  ASSERT_TRUE(good2.Start("127.0.0.6"));
  long long start = kt::NowMs();
  kt::RunResult r = Kelctl({"-T", "tcp", "-H", "127.0.0.5,127.0.0.7,127.0.0.6", "--fanout", "1",
                            "--timeout", "2", "getoid", "16", "2"});
  long long took = kt::NowMs() - start;
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("127.0.0.5: 127.0.0.5\n127.0.0.6: 127.0.0.6\n", r.out);
  EXPECT_EQ("127.0.0.7: kelctl: timed out after 2 s\n", r.err);
  EXPECT_GE(took, 2000);
  EXPECT_LT(took, 10000);
}

// On a terminal a fleet run keeps one status line on standard error,
// taken away before each card's lines and at the end; into a pipe, or with
// -q, there is none. A silent card keeps the run going past the line's
// first second.
TEST_F(KelctlWorkers, ProgressLineOnATerminalOnly) {
  nt::NetCard silent(Sub("s")), good1(Sub("a")), good2(Sub("b"));
  ASSERT_TRUE(silent.Start("127.0.0.7", {"--net-silent-login"}));
  ASSERT_TRUE(good1.Start("127.0.0.5"));
  ASSERT_TRUE(good2.Start("127.0.0.6"));
  std::vector<std::string> argv = {kt::BinPath("kelctl"), "-T", "tcp", "-U", "admin", "-H",
                                   "127.0.0.5,127.0.0.6,127.0.0.7", "--timeout", "3",
                                   "getoid", "16", "2"};
  const std::string erase = "\r\x1b[K";
  std::string seen;
  EXPECT_EQ(1, kt::RunOnTerminal(argv, &seen, kPassword));
  size_t line = seen.find("kelctl: 2/3 cards done, 0 failed, ");
  ASSERT_NE(std::string::npos, line) << seen;
  EXPECT_NE(std::string::npos, seen.find(" left", line)) << seen;
  // The cards' lines stand on lines of their own, and the last word on the
  // screen is the status line's erasure.
  EXPECT_NE(std::string::npos, seen.find(erase + "127.0.0.7: kelctl: timed out after 3 s\r\n"))
      << seen;
  EXPECT_EQ(std::string::npos, seen.find("left127.0.0")) << seen;
  // At most ten redraws a second, none in the first, over a run of three.
  size_t draws = 0;
  for (size_t at = seen.find("cards done"); at != std::string::npos;
       at = seen.find("cards done", at + 1)) {
    ++draws;
  }
  EXPECT_LE(draws, 22u) << seen;

  seen.clear();
  std::vector<std::string> quiet = argv;
  quiet.insert(quiet.begin() + 1, "-q");
  EXPECT_EQ(1, kt::RunOnTerminal(quiet, &seen, kPassword));
  EXPECT_EQ(std::string::npos, seen.find("cards done")) << seen;

  kt::RunResult piped = Kelctl({"-T", "tcp", "-H", "127.0.0.5,127.0.0.6,127.0.0.7", "--timeout",
                                "3", "getoid", "16", "2"});
  EXPECT_EQ("127.0.0.7: kelctl: timed out after 3 s\n", piped.err);
}

// --retries: a card whose attempt failed for a reason that may pass is
// tried again, and the JSON object says how often; a request that changes
// the card goes again only when it was never sent; a refused login is
// final. The card that hangs up instead of answering counts what reached it.
TEST_F(KelctlWorkers, RetriesOnlyWhatMayPassAndNeverARequestSent) {
  nt::NetCard cutting(Sub("cut")), refusing(Sub("refusing"));
  ASSERT_TRUE(cutting.Start("127.0.0.5", {"--net-cut", "0"}));
  ASSERT_TRUE(refusing.Start("127.0.0.6", {"--net-wrong-password"}));
  auto attempts = [&](const std::string& card, const std::vector<std::string>& command) {
    std::vector<std::string> args = {"-T", "tcp", "-H", card, "--retries", "2", "--json"};
    args.insert(args.end(), command.begin(), command.end());
    kt::RunResult r = Kelctl(args);
    EXPECT_EQ(1, r.status) << r.out << r.err;
    return ht::JsonField(r.out, "attempts");
  };
  const std::vector<std::string> getoid = {"getoid", "16", "2"};
  const std::vector<std::string> setoid = {"setoid", "17", "2", "x"};
  // What one attempt sends to the card (the library's own tries included).
  size_t before = cutting.Received().size();
  EXPECT_EQ(1, Kelctl({"-T", "tcp", "-H", "127.0.0.5", "setoid", "17", "2", "x"}).status);
  size_t once = cutting.Received().size() - before;
  ASSERT_GT(once, 0u);
  const struct {
    const char* what;
    std::string card;
    std::vector<std::string> command;
    const char* attempts;
    size_t sent;  // requests the cutting card received, in attempts' worth
  } cases[] = {
      {"a read left unanswered", "127.0.0.5", getoid, "3", 3},
      {"a write left unanswered: it was sent", "127.0.0.5", setoid, "1", 1},
      {"a write to a card not there: never sent", "127.0.0.60", setoid, "3", 0},
      {"a refused login", "127.0.0.6", getoid, "1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    before = cutting.Received().size();
    EXPECT_EQ(c.attempts, attempts(c.card, c.command));
    EXPECT_EQ(c.sent * once, cutting.Received().size() - before);
  }
}

// A card that comes up while kelctl waits between attempts answers the
// next one.
TEST_F(KelctlWorkers, RetryReachesACardThatComesUpLate) {
  std::string out = dir.Path() + "/kelctl.out";
  pid_t pid = kt::Spawn({kt::BinPath("kelctl"), "-T", "tcp", "-U", "admin", "-H", "127.0.0.5",
                         "--retries", "5", "--json", "getoid", "16", "2"},
                        out, kPassword);
  nt::NetCard late(Sub("late"));
  ASSERT_TRUE(kt::WaitFor([&] { return kt::ReadFile(out).find("0x208") != std::string::npos; },
                          20000));
  ASSERT_TRUE(late.Start("127.0.0.5"));
  int status = -1;
  ASSERT_TRUE(kt::WaitExit(pid, 60000, &status));
  kt::Kill(pid);
  std::string text = kt::ReadFile(out);
  EXPECT_EQ(0, status) << text;
  size_t object = text.find("{\"card\"");
  ASSERT_NE(std::string::npos, object) << text;
  EXPECT_EQ("127.0.0.5", ht::JsonField(text.substr(object), "answer"));
  EXPECT_LE(2, std::stoi("0" + ht::JsonField(text.substr(object), "attempts")));
}

// A [group NAME] section's own settings reach its cards: two racks with
// passwords of their own (each a responder of its own) answer in one run;
// kelctl config shows the settings; a card in two groups that say
// different things is a usage error naming both, and nothing is asked.
TEST_F(KelctlWorkers, GroupSettingsReachTheirCardsAndMayNotDisagree) {
  std::vector<pid_t> responders;
  for (const auto& rack : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"alpha", {"127.0.2.1", "127.0.2.2"}}, {"beta", {"127.0.2.3", "127.0.2.4"}}}) {
    std::vector<std::string> argv = {kt::BinPath("kelcard_net")};
    argv.insert(argv.end(), rack.second.begin(), rack.second.end());
    std::string out = dir.Path() + "/" + rack.first + ".out";
    responders.push_back(kt::Spawn(argv, out, {"KELCARD_PASSWORD=" + rack.first}));
    ASSERT_TRUE(kt::WaitFor([&] { return kt::ReadFile(out).find("ready") != std::string::npos; },
                            15000));
    std::string secret = dir.Write(rack.first, rack.first + "\n");
    ASSERT_EQ(0, chmod(secret.c_str(), 0600));
  }
  std::string config = dir.Write("kelctl.conf",
                                 "transport = tcp\nuser = admin\n"
                                 "[group a]\n127.0.2.[1-2]\npassword_file = " + dir.Path() +
                                 "/alpha\n[group b]\npassword_file = " + dir.Path() +
                                 "/beta\ntimeout = 7\n127.0.2.[3-4]\n"
                                 "[group odd]\n127.0.2.2\npassword_file = " + dir.Path() +
                                 "/beta\n");
  auto run = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kt::BinPath("kelctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    return kt::Run(argv, 60000, {"KELCTL_PASSWORD=wrong", "KELCTL_SYSTEM_CONFIG=" + config,
                                 "XDG_CONFIG_HOME=" + dir.Path() + "/none"});
  };
  kt::RunResult r = run({"-g", "a", "-g", "b", "getoid", "16", "2"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("127.0.2.1: 127.0.2.1\n127.0.2.2: 127.0.2.2\n127.0.2.3: 127.0.2.3\n"
            "127.0.2.4: 127.0.2.4\n", r.out);

  r = run({"config"});
  EXPECT_EQ(0, r.status) << r.err;
  for (const std::string& line : {"  password_file = " + dir.Path() + "/beta",
                                  std::string("  timeout      = 7 ")}) {
    EXPECT_NE(std::string::npos, r.out.find(line)) << r.out;
  }

  r = run({"-g", "a", "-g", "odd", "getoid", "16", "2"});
  EXPECT_EQ(64, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_NE(std::string::npos, r.err.find("card 127.0.2.2 is in groups a and odd")) << r.err;
  for (pid_t pid : responders) kt::Kill(pid);
}

// kelctl batch: the requests of a file (or standard input) against each
// card in order, one result per request in text and in JSON; a card stops
// at its first failure unless --keep-going. Over HTTPS the card sees one
// login for the whole batch; over TCP each request is a connection of its own.
TEST_F(KelctlWorkers, BatchInOrderStopsAtAFailureAndLogsInOnce) {
  nt::NetCard tcp1(Sub("t1")), tcp2(Sub("t2"));
  ASSERT_TRUE(tcp1.Start("127.0.0.5"));
  ASSERT_TRUE(tcp2.Start("127.0.0.6"));
  std::string requests = dir.Write("requests", "setoid 17 2 batch\n# a comment\ngetoid 17 2\n"
                                               "getoid 99 9\ngetoid 16 2\n");
  const std::vector<std::string> tcp = {"-T", "tcp", "-H", "127.0.0.5,127.0.0.6"};
  auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  kt::RunResult r = Kelctl(with(tcp, {"batch", requests}));
  EXPECT_EQ(2, r.status);
  EXPECT_EQ("127.0.0.5: batch\n127.0.0.6: batch\n", r.out);
  EXPECT_EQ("127.0.0.5: kelctl: error 0x21: INVALID IDENTIFIER\n"
            "127.0.0.6: kelctl: error 0x21: INVALID IDENTIFIER\n", r.err);
  int logins = tcp1.LogCount("login of 'admin' accepted");
  EXPECT_EQ(3, logins);  // one per request up to the failed one

  r = Kelctl(with(tcp, {"--keep-going", "--json", "batch", requests}));
  EXPECT_EQ(2, r.status);
  std::vector<std::string> objects = Lines(r.out);
  ASSERT_EQ(8u, objects.size()) << r.out;
  const char* commands[] = {"setoid 17 2 batch", "getoid 17 2", "getoid 99 9", "getoid 16 2"};
  const char* exits[] = {"0", "0", "2", "0"};
  for (size_t i = 0; i < objects.size(); ++i) {
    EXPECT_EQ(i < 4 ? "127.0.0.5" : "127.0.0.6", ht::JsonField(objects[i], "card"));
    EXPECT_EQ(commands[i % 4], ht::JsonField(objects[i], "command"));
    EXPECT_EQ(exits[i % 4], ht::JsonField(objects[i], "exit"));
  }
  EXPECT_EQ("127.0.0.6", ht::JsonField(objects[7], "answer"));

  ht::WebCard web;
  ASSERT_TRUE(web.Start(Sub("web"), {}, 443));
  extraEnv = {"SSL_CERT_FILE=" + dir.Path() + "/web/certs/ca.pem",
              "VIDOZE_KNOWN_CARDS=" + dir.Path() + "/known_cards"};
  std::string good = dir.Write("good", "setoid 17 2 web\ngetoid 17 2\nstatus\n");
  r = Kelctl({"-T", "https", "-H", "127.0.0.1", "batch", good});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("web\nKEL controller answers\n", r.out);
  int webLogins = 0;
  for (const std::string& request : web.Requests()) {
    webLogins += ht::JsonField(request, "path") == "/cgi/login_rkeladm";
  }
  EXPECT_EQ(1, webLogins);
}

// More cards than descriptors: the pool shrinks to what the limit leaves
// (kelctl raises the soft limit to the hard one, which `ulimit -n` lowers
// too), every card is asked and the run ends; with no room for any worker,
// each card fails with the reason and the run still ends.
TEST_F(KelctlWorkers, PoolFitsTheDescriptorLimit) {
  std::vector<std::string> responder = {kt::BinPath("kelcard_net")};
  for (int i = 1; i <= 200; ++i) responder.push_back("127.0.1." + std::to_string(i));
  std::string out = dir.Path() + "/responder.out";
  pid_t pid = kt::Spawn(responder, out, {"KELCARD_PASSWORD=admin"});
  ASSERT_TRUE(kt::WaitFor([&] { return kt::ReadFile(out).find("ready") != std::string::npos ||
                                       !kt::IsAlive(pid); }, 15000));
  const struct {
    int limit;
    int cards;
    int answered;
    const char* error;  // every card's error without room for a worker
  } cases[] = {
      {40, 40, 40, ""},
      {64, 200, 200, ""},
      {12, 3, 0, "kelctl: cannot start this card: the descriptor limit leaves no room"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("ulimit -n " + std::to_string(c.limit));
    std::string list = "127.0.1.[1-" + std::to_string(c.cards) + "]";
    std::string line = "ulimit -n " + std::to_string(c.limit) + " && exec " +
                       kt::BinPath("kelctl") + " -T tcp -U admin -H '" + list + "' --fanout " +
                       std::to_string(c.cards) + " getoid 16 2";
    long long start = kt::NowMs();
    kt::RunResult r = kt::Run({"sh", "-c", line}, 60000, kPassword);
    EXPECT_LT(kt::NowMs() - start, 30000);
    EXPECT_EQ(c.answered == c.cards ? 0 : 1, r.status) << r.err.substr(0, 500);
    std::string expected;
    for (int i = 1; i <= c.answered; ++i) {
      expected += "127.0.1." + std::to_string(i) + ": 127.0.1." + std::to_string(i) + "\n";
    }
    EXPECT_EQ(expected, r.out);
    std::vector<std::string> errors = Lines(r.err);
    EXPECT_EQ((size_t)(c.cards - c.answered), errors.size());
    for (const std::string& e : errors) EXPECT_NE(std::string::npos, e.find(c.error)) << e;
  }
  kt::Kill(pid);
}

// Cards that keep the workers waiting grow the pool to --fanout within a
// few looks: 64 cards that never answer, each bounded by --timeout, end
// together in about one time-out, not in the four a pool of the default
// sixteen would take.
TEST_F(KelctlWorkers, PoolGrowsForCardsThatKeepItWaiting) {
  const int kCards = 64, kTimeoutS = 3;
  std::vector<std::string> responder = {kt::BinPath("kelcard_net"), "127.0.2.250", "-s"};
  for (int i = 1; i <= kCards; ++i) responder.push_back("127.0.2." + std::to_string(i));
  std::string out = dir.Path() + "/responder.out";
  pid_t pid = kt::Spawn(responder, out, {"KELCARD_PASSWORD=admin"});
  ASSERT_TRUE(kt::WaitFor([&] { return kt::ReadFile(out).find("ready") != std::string::npos ||
                                       !kt::IsAlive(pid); }, 15000));
  long long start = kt::NowMs();
  kt::RunResult r = Kelctl({"-T", "tcp", "-H", "127.0.2.[1-" + std::to_string(kCards) + "]",
                            "--fanout", std::to_string(kCards), "--timeout",
                            std::to_string(kTimeoutS), "getoid", "16", "2"});
  long long took = kt::NowMs() - start;
  kt::Kill(pid);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ((size_t)kCards, Lines(r.err).size());
  EXPECT_GE(took, kTimeoutS * 1000);
  EXPECT_LT(took, 2 * kTimeoutS * 1000) << "the pool did not grow past the default";
}

}  // namespace
