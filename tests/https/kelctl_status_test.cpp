// kelctl status names one state per card, each with its own exit status and
// --json word: through the service (not running, no permission, line down,
// holding, not answering, answers) and over the network (login refused,
// certificate refused, answers). Each case sets up its world in its own
// namespaces: a real service on the simulator, or a state file as a service
// would leave it, or the simulator's network and web faces.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "https_test_util.h"
#include "net_test_util.h"
#include "proc_util.h"
#include "svc_util.h"

namespace {

const std::string kStateFile = svc::kSocketDir + "/state";
const long long kSince = 1700000000;  // a fixed time the case can spell out

std::string LocalTime(long long t) {
  time_t when = (time_t)t;
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", localtime(&when));
  return text;
}

// A state file as a service keeps it, naming process pid.
void WriteState(const std::string& line, long long holdUntil, pid_t pid = getpid()) {
  mkdir(svc::kSocketDir.c_str(), 0700);
  std::string text = "pid=" + std::to_string(pid) + "\nstarted=" + std::to_string(kSince) +
                     "\ndevice=/dev/ttyS9\nline=" + line + "\nline_since=" + std::to_string(kSince) +
                     "\nline_reason=open: No such file or directory\nhold_until=" + std::to_string(holdUntil) +
                     "\ncard=unknown\n";
  kt::WriteFile(kStateFile, text);
  chmod(kStateFile.c_str(), 0600);
}

// What a case started, ended with the case.
struct World {
  vt::TempDir dir;
  std::unique_ptr<svc::Sim> sim;
  pid_t service = -1;
  nt::NetCard netCard{dir.Path()};
  ht::WebCard webCard;
  ~World() {
    if (service > 0) kt::Kill(service);
  }
  bool StartService(const std::vector<std::string>& simArgs) {
    sim.reset(new svc::Sim(simArgs));
    service = svc::StartService({"-f", "-d", sim->Pty()});
    return svc::WaitSocket(5000) && sim->WaitCommands("getevents", 1, 10000);
  }
  // A running service whose state file then says what the case wants; with
  // stale, the file dates from before the service's start.
  bool StartServiceWithState(const std::string& line, long long holdUntil, bool stale = false) {
    // The service's own file first, so that ours is not overwritten by it.
    auto own = [&] { return kt::ReadFile(kStateFile).rfind("pid=" + std::to_string(service) + "\n", 0) == 0; };
    if (!StartService({}) || !kt::WaitFor(own, 5000)) return false;
    WriteState(line, holdUntil, service);
    struct timespec old[2] = {{kSince, 0}, {kSince, 0}};
    return !stale || utimensat(AT_FDCWD, kStateFile.c_str(), old, 0) == 0;
  }
};

struct StatusCase {
  const char* label;
  std::function<bool(World*)> setUp;
  std::vector<std::string> options;  // before the command
  std::vector<std::string> env;
  bool asNobody;                     // run kelctl as an unprivileged user
  int exitStatus;
  const char* word;
  std::function<std::string(World*)> text;  // the whole line printed
};

std::function<std::string(World*)> Fixed(const std::string& text) {
  return [text](World*) { return text; };
}
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.label; }

class StatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusTest, NamesOneStateInTextAndJson) {
  const StatusCase& c = GetParam();
  World world;
  ASSERT_TRUE(c.setUp(&world)) << (world.service > 0 ? svc::ServiceOutput() : "");
  std::vector<std::string> base;
  if (c.asNobody) base = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  base.push_back(kt::BinPath("kelctl"));
  base.insert(base.end(), c.options.begin(), c.options.end());

  std::vector<std::string> text = base, json = base;
  text.push_back("status");
  json.insert(json.end(), {"--json", "status"});
  kt::RunResult r = kt::Run(text, 60000, c.env);
  EXPECT_EQ(r.status, c.exitStatus) << r.out << r.err;
  EXPECT_EQ(r.out, c.text(&world) + "\n") << r.err;

  r = kt::Run(json, 60000, c.env);
  EXPECT_EQ(r.status, c.exitStatus) << r.out << r.err;
  EXPECT_EQ(kt::JsonField(r.out, "state"), c.word) << r.out;
  EXPECT_EQ(kt::JsonField(r.out, "exit"), std::to_string(c.exitStatus)) << r.out;
}

const std::vector<std::string> kTcp = {"-T", "tcp", "-H", "127.0.0.5", "-U", "admin"};
const std::vector<std::string> kHttps = {"-T", "https", "-H", "127.0.0.1", "-U", "admin"};
const std::vector<std::string> kPassword = {"KELCTL_PASSWORD=admin"};

INSTANTIATE_TEST_SUITE_P(
    States, StatusTest,
    ::testing::Values(
        StatusCase{"ServiceNotRunning", [](World*) { return true; }, {}, {}, false, 3, "service-not-running",
                   Fixed("kelsvc is not running")},
        StatusCase{"NoPermission", [](World* w) { return w->StartService({}); }, {}, {}, true, 4, "no-permission",
                   Fixed("no permission on kelsvc's socket " + svc::kSocket)},
        StatusCase{"LineDown", [](World* w) { return w->StartServiceWithState("down", 0); }, {}, {}, false, 5,
                   "line-down",
                   Fixed("serial line /dev/ttyS9 down since " + LocalTime(kSince) +
                         " (open: No such file or directory), reopening")},
        StatusCase{"Holding", [](World* w) { return w->StartServiceWithState("up", 1900000000); }, {}, {}, false, 6,
                   "holding", Fixed("card holding traffic (reset announced) until " + LocalTime(1900000000))},
        // A hold whose end has passed is no hold: the card is asked.
        StatusCase{"HoldPassed", [](World* w) { return w->StartServiceWithState("up", 1); }, {}, {}, false, 0,
                   "card-answers", Fixed("KEL controller answers")},
        // A file from before the running service started is not its own.
        StatusCase{"StateOlderThanService", [](World* w) { return w->StartServiceWithState("down", 0, true); }, {},
                   {}, false, 0, "card-answers", Fixed("KEL controller answers")},
        // A file without a service (its socket) says nothing, whatever it names.
        StatusCase{"StateWithoutService", [](World*) { WriteState("down", 0); return true; }, {}, {}, false, 3,
                   "service-not-running", Fixed("kelsvc is not running")},
        StatusCase{"ServiceCardNotAnswering", [](World* w) { return w->StartService({"--silent", "--match", "getniccfg"}); },
                   {}, {}, false, 1, "not-answering", Fixed("KEL controller does not answer")},
        StatusCase{"ServiceCardAnswers", [](World* w) { return w->StartService({}); }, {}, {}, false, 0,
                   "card-answers", Fixed("KEL controller answers")},
        StatusCase{"NetworkCardAnswers", [](World* w) { return w->netCard.Start("127.0.0.5"); }, kTcp, kPassword,
                   false, 0, "card-answers", Fixed("KEL controller answers")},
        StatusCase{"LoginRefused",
                   [](World* w) { return w->netCard.Start("127.0.0.5", {"--net-wrong-password"}); }, kTcp,
                   kPassword, false, 7, "login-refused",
                   Fixed("login refused by the card: Authentication failed - Invalid user name or password")},
        StatusCase{"NetworkCardNotThere", [](World*) { return true; }, kTcp, kPassword, false, 1, "not-answering",
                   Fixed("KEL controller does not answer")},
        StatusCase{"CertificateRefused",
                   [](World* w) { return w->webCard.Start(w->dir.Path(), {"--cert-mode", "self-signed"}); }, kHttps,
                   {"KELCTL_PASSWORD=admin", "VIDOZE_KNOWN_CARDS=/run/known_cards"}, false, 8, "certificate-refused",
                   [](World* w) {
                     return "certificate refused: it is not signed by a trusted authority, SHA-256 " +
                            ht::Fingerprint(w->dir.Path() + "/certs/card.pem") + "; see kelctl trust";
                   }}),
    [](const ::testing::TestParamInfo<StatusCase>& i) { return std::string(i.param.label); });

}  // namespace
