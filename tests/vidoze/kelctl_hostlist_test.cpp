// kelctl's host lists: what a list stands for, what -x leaves out, and the
// folded form -C prints, as pure functions without any card.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include "kelctl_hostlist.h"
#include "proc_util.h"
#include "vidoze_test_util.h"

namespace {

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

// The names as one line, or "error: WHY".
std::string Expanded(const std::string& spec) {
  std::vector<std::string> hosts;
  std::string why;
  if (!KelctlExpandHosts(spec, &hosts, &why)) return "error: " + why;
  return Joined(hosts);
}

TEST(KelctlHostList, Expansion) {
  const struct {
    const char* spec;
    const char* names;
  } cases[] = {
      {"card1", "card1"},
      {"card[1,3,5]", "card1 card3 card5"},
      {"card[01-03,07,10-12]", "card01 card02 card03 card07 card10 card11 card12"},
      // Zeros per element: the width of each element's first bound.
      {"n[8-10,008-010]", "n8 n9 n10 n008 n009 n010"},
      {"r[1-2]c[1,3].lab", "r1c1.lab r1c3.lab r2c1.lab r2c3.lab"},
      // Commas inside brackets do not split the list; spaces around names go.
      {"a[1,2], b ,c[3]", "a1 a2 b c3"},
      // A name given twice is asked once, where it first appeared.
      {"b,a,b,card[1-3],card2,a", "b a card1 card2 card3"},
      {"h[1-2]:8443", "h1:8443 h2:8443"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.names, Expanded(c.spec)) << c.spec;
}

TEST(KelctlHostList, BadListsAndTheCap) {
  const char* bad[] = {"card[3-1]", "card[a-b]", "a,,b", "card[1-2", "card1-2]", "card[[1]]",
                       "card[]", "card[1,]", "card[-3]", "card[1-2-3]", "@/nonexistent/list",
                       "c[1234567890]"};
  for (const char* spec : bad) {
    EXPECT_EQ(0u, Expanded(spec).rfind("error: ", 0)) << spec;
  }
  // 65536 names is the most; nested ranges are refused by their count,
  // before a single name is made.
  std::vector<std::string> hosts;
  std::string why;
  EXPECT_TRUE(KelctlExpandHosts("a[0-65535]", &hosts, &why)) << why;
  EXPECT_EQ(65536u, hosts.size());
  EXPECT_EQ("a0", hosts.front());
  EXPECT_EQ("a65535", hosts.back());
  const char* over[] = {"a[0-65535]b[0-65535]", "a[0-65535],b", "a[0-255]b[0-256]",
                        "a[0-999999999]b[0-999999999]c[0-999999999]"};
  for (const char* spec : over) {
    EXPECT_NE(std::string::npos, Expanded(spec).find("more than 65536")) << spec;
  }
}

// A card's name is at most 253 characters (a :PORT aside); a pattern whose
// shortest name is longer is refused before any name is made, however many
// brackets it has.
TEST(KelctlHostList, NamesAtMostADnsName) {
  const std::string name253(253, 'n');
  std::string brackets = "a";
  for (int i = 0; i < 40000; ++i) brackets += "[0]";
  const struct {
    std::string spec;
    bool fits;
  } cases[] = {
      {name253, true},
      {name253 + ":8443", true},
      {std::string(250, 'n') + "[1-100]", true},   // n1: the shortest has 251
      {std::string(250, 'n') + "[100-101]", true},
      {std::string(251, 'n') + "[100-101]", false},
      {std::string(252, 'n') + "[01-02]", false},  // zeros kept: 252 + 2
      {name253 + "n", false},
      {name253 + "n:8443", false},
      {"ok," + name253 + "n", false},
      {brackets, false},
  };
  for (const auto& c : cases) {
    std::string result = Expanded(c.spec);
    std::string what = c.spec.substr(0, 12) + "... (" + std::to_string(c.spec.size()) + ")";
    if (c.fits) {
      EXPECT_EQ(std::string::npos, result.find("error: ")) << what << ": " << result;
    } else {
      EXPECT_EQ(0u, result.rfind("error: a name in the card list is longer than 253 characters: ", 0))
          << what << ": " << result.substr(0, 80);
    }
  }
}

TEST(KelctlHostList, ListFilesAndExclusion) {
  vt::TempDir dir;
  std::string file = dir.Write("cards", "# the rack\ncard[01-04]  # four\n\nspare,card02\n");
  EXPECT_EQ("card01 card02 card03 card04 spare", Expanded("@" + file));
  EXPECT_EQ("x card01 card02 card03 card04 spare y", Expanded("x,@" + file + ",y"));
  std::string nested = dir.Write("nested", "@" + file + "\n");
  EXPECT_EQ(0u, Expanded("@" + nested).rfind("error: ", 0));

  std::string excluded = dir.Write("excluded", "card03\n");
  const struct {
    const char* exclude;
    const char* left;
  } cases[] = {
      {"card[02,04]", "card01 card03 spare"},
      {"spare,card[01-03]", "card04"},
      {"nothere", "card01 card02 card03 card04 spare"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> hosts;
    std::string why;
    ASSERT_TRUE(KelctlExpandHosts("@" + file, &hosts, &why)) << why;
    EXPECT_TRUE(KelctlExcludeHosts(c.exclude, &hosts, &why)) << why;
    EXPECT_EQ(c.left, Joined(hosts)) << c.exclude;
  }
  std::vector<std::string> hosts;
  std::string why;
  ASSERT_TRUE(KelctlExpandHosts("@" + file, &hosts, &why)) << why;
  EXPECT_TRUE(KelctlExcludeHosts("@" + excluded, &hosts, &why)) << why;
  EXPECT_EQ("card01 card02 card04 spare", Joined(hosts));
  EXPECT_FALSE(KelctlExcludeHosts("card[2-1]", &hosts, &why));
}

// A list a configuration file names must be as safe as that file: owned by
// this user or root and writable by no one else. One given on the command
// line is the caller's own choice.
TEST(KelctlHostList, ListFilesAConfigurationNames) {
  vt::TempDir dir;
  std::string file = dir.Write("cards", "card1\n");
  const struct {
    uid_t owner;
    mode_t mode;
    const char* refusal;  // for kOwnedOnly; "" when used
  } cases[] = {
      {0, 0644, ""},
      {0, 0600, ""},
      {65534, 0644, "belongs to another user (uid 65534), neither this user nor root"},
      {0, 0664, "is writable by others (mode 0664); chmod go-w it"},
      {0, 0646, "is writable by others (mode 0646); chmod go-w it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    ASSERT_EQ(0, chown(file.c_str(), c.owner, c.owner));
    ASSERT_EQ(0, chmod(file.c_str(), c.mode));
    std::vector<std::string> hosts;
    std::string why;
    EXPECT_TRUE(KelctlExpandHosts("@" + file, &hosts, &why)) << why;
    hosts.clear();
    bool used = KelctlExpandHosts("@" + file, &hosts, &why, KelctlListFiles::kOwnedOnly);
    EXPECT_EQ(c.refusal[0] == '\0', used);
    if (!used) {
      EXPECT_EQ("the card list " + file + " " + c.refusal, why);
    }
  }
}

TEST(KelctlHostList, ListFilesInAFolder) {
  const struct {
    const char* spec;
    const char* in;
  } cases[] = {
      {"@rack", "@/etc/kel/rack"},
      {"a,@rack,card[1,2],@/abs/list", "a,@/etc/kel/rack,card[1,2],@/abs/list"},
      {"@../up", "@/etc/kel/../up"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.in, KelctlListFilesIn(c.spec, "/etc/kel")) << c.spec;
}

// The folded form reads back as the same names.
TEST(KelctlHostList, FoldedNames) {
  const struct {
    const char* names;  // as a list
    const char* folded;
  } cases[] = {
      {"card[01-63]", "card[01-63]"},
      {"card[07,01-03,10-12]", "card[01-03,07,10-12]"},
      {"card01", "card01"},
      {"n[8-10]", "n[8-10]"},
      {"n[08-10],n[7,11]", "n[7,08-11]"},
      {"127.0.0.[10-19,21-25]", "127.0.0.[10-19,21-25]"},
      // Names of one shape come together, folded along the number that
      // differs, whichever it is.
      {"r1c[1-2].lab,spare,r2c[1-2].lab", "r1c[1-2].lab,r2c[1-2].lab,spare"},
      {"card[01-02,04].rack12.dc1.x", "card[01-02,04].rack12.dc1.x"},
      {"rack[1-3]-card7", "rack[1-3]-card7"},
      {"a1b[1-2],a2b[1-2],a3b1", "a[1-3]b1,a[1-2]b2"},
      {"alpha,beta", "alpha,beta"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> hosts;
    std::string why;
    ASSERT_TRUE(KelctlExpandHosts(c.names, &hosts, &why)) << why;
    std::string folded = KelctlFoldHosts(hosts);
    EXPECT_EQ(c.folded, folded) << c.names;
    std::vector<std::string> again;
    ASSERT_TRUE(KelctlExpandHosts(folded, &again, &why)) << folded;
    std::sort(hosts.begin(), hosts.end());
    std::sort(again.begin(), again.end());
    EXPECT_EQ(hosts, again) << folded;
  }
}

}  // namespace
