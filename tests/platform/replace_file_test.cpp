// The files the service publishes are replaced whole, through a temporary
// nobody else can plant or swap: only in a directory no other user may
// write to, and never through what stands at the final name.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "os_common_svc.h"
#include "proc_util.h"

namespace {

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') names.insert(e->d_name);
  closedir(d);
  return names;
}

struct DirCase {
  const char* label;
  mode_t mode;
  uid_t owner;
  bool written;
};

class ReplaceFileDir : public ::testing::TestWithParam<DirCase> {};

TEST_P(ReplaceFileDir, WrittenOnlyWhereNoOtherUserMayWrite) {
  const DirCase& c = GetParam();
  std::string dir = std::string("/run/publish-") + c.label;
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
  ASSERT_EQ(chown(dir.c_str(), c.owner, 0), 0);
  int result = OSCommonReplaceFile((dir + "/kelsvc.prom").c_str(), "x 1\n", 4, 0644);
  EXPECT_EQ(result == OSC_OK, c.written);
  if (c.written) {
    EXPECT_EQ(kt::ReadFile(dir + "/kelsvc.prom"), "x 1\n");
    EXPECT_EQ(Entries(dir), std::set<std::string>{"kelsvc.prom"}) << "no temporary left";
  } else {
    char why[256];
    OSCommonDescribeLastError(why, sizeof why);
    EXPECT_STREQ(why, "directory writable by others: Operation not permitted");
    EXPECT_TRUE(Entries(dir).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Directories, ReplaceFileDir,
                         ::testing::Values(DirCase{"own", 0755, 0, true},
                                           DirCase{"group_writable", 0775, 0, false},
                                           DirCase{"sticky_shared", 01777, 0, false},
                                           DirCase{"another_users", 0755, 65534, false}),
                         [](const ::testing::TestParamInfo<DirCase>& i) { return std::string(i.param.label); });

// Whatever stands at the final name is replaced, never written through: a
// link keeps its target untouched, a FIFO does not block the writer.
TEST(ReplaceFile, ReplacesWhatStandsAtTheNameWithoutUsingIt) {
  const std::string dir = "/run/publish-replace";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_TRUE(kt::WriteFile("/run/victim", "secret\n"));
  ASSERT_EQ(chmod("/run/victim", 0600), 0);
  ASSERT_EQ(symlink("/run/victim", (dir + "/link.prom").c_str()), 0);
  ASSERT_EQ(mkfifo((dir + "/fifo.prom").c_str(), 0644), 0);
  for (const char* name : {"link.prom", "fifo.prom"}) {
    std::string path = dir + "/" + name;
    ASSERT_EQ(OSCommonReplaceFile(path.c_str(), "y 2\n", 4, 0644), OSC_OK) << name;
    struct stat sb;
    ASSERT_EQ(lstat(path.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode)) << name;
    EXPECT_EQ(sb.st_mode & 07777, 0644u) << name;
    EXPECT_EQ(kt::ReadFile(path), "y 2\n") << name;
  }
  EXPECT_EQ(kt::ReadFile("/run/victim"), "secret\n");
  EXPECT_EQ(Entries(dir), (std::set<std::string>{"fifo.prom", "link.prom"}));
}

}  // namespace
