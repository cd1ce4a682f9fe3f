// The fleet benchmark's card responder (tools/kelcard_net.c) against kelctl,
// so that the benchmark's peer keeps speaking what kelctl speaks: each of
// its addresses answers with its own address, and its login check still
// refuses what the card would refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proc_util.h"
#include "vidoze_test_util.h"

namespace {

const char kHosts[] = "127.0.3.[1-3]";
const char kPassword[] = "fleet-secret";

class KelcardNet : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string out = dir.Path() + "/card.out";
    pid = kt::Spawn({kt::BinPath("kelcard_net"), "127.0.3.1", "127.0.3.2", "127.0.3.3"}, out,
                    {std::string("KELCARD_PASSWORD=") + kPassword});
    ASSERT_TRUE(kt::WaitFor([&] { return kt::ReadFile(out).find("ready") != std::string::npos ||
                                         !kt::IsAlive(pid); },
                            15000));
    ASSERT_TRUE(kt::IsAlive(pid)) << kt::ReadFile(out);
  }
  void TearDown() override { kt::Kill(pid); }

  vt::TempDir dir;
  pid_t pid = -1;
};

TEST_F(KelcardNet, EachAddressAnswersKelctl) {
  kt::RunResult r = kt::Run({kt::BinPath("kelctl"), "-T", "tcp", "-H", kHosts, "-U", "admin",
                             "getoid", "16", "2"},
                            60000, {std::string("KELCTL_PASSWORD=") + kPassword});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("127.0.3.1: 127.0.3.1\n127.0.3.2: 127.0.3.2\n127.0.3.3: 127.0.3.3\n", r.out);
}

// A responder that let any login through would make the benchmark measure
// something kelctl never meets on a real card.
TEST_F(KelcardNet, RefusesAWrongLogin) {
  const struct {
    const char* user;
    std::string password;
  } cases[] = {{"admin", "wrong"}, {"root", kPassword}};
  for (const auto& c : cases) {
    kt::RunResult r = kt::Run({kt::BinPath("kelctl"), "-T", "tcp", "-H", "127.0.3.2", "-U", c.user,
                               "getoid", "16", "2"},
                              60000, {"KELCTL_PASSWORD=" + c.password});
    EXPECT_EQ(1, r.status) << c.user;
    EXPECT_NE(std::string::npos, r.err.find("0x20f")) << c.user << ": " << r.err;
    EXPECT_EQ("", r.out) << c.user;
  }
}

}  // namespace
