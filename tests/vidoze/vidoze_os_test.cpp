// The host queries of the OS layer: release files from a fixture root, host
// name, OS type, time and time zone, the SIGPIPE hook and the file helpers.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/personality.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "os_common_svc.h"
#include "vidoze.h"
#include "vidoze_test_util.h"
#include "zova_os.h"

namespace {

// Each file is written relative to a fresh root. `result` is the expected return value, and `name`
// is what the buffer must hold afterwards; "untouched" means the call left it alone.
struct ReleaseCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> files;  // path under the root, content
  int result;
  std::string name;
};

// Lookup order traced by the cases: etc/redhat-release, then etc/SuSE-release, then PRETTY_NAME of
// etc/os-release, then of usr/lib/os-release. For release files only the first line is kept. The
// buffer is 255 bytes, so 254 characters plus a terminator is the most that fits. A 255-character
// line expects an empty name, not a cut one.
TEST(OsName, ReleaseFiles) {
  const std::string line40(40, 'r');
  const std::string line254(254, 'x');
  const std::string line255(255, 'y');
  const ReleaseCase cases[] = {
      {"first line of redhat-release", {{"etc/redhat-release", line40 + "\nsecond\n"}}, 0, line40},
      {"SuSE-release when redhat's is missing",
       {{"etc/SuSE-release", "openSUSE 11.1 (i586)\nVERSION = 11.1\n"}}, 0, "openSUSE 11.1 (i586)"},
      {"redhat-release first",
       {{"etc/redhat-release", "Red Hat\n"}, {"etc/SuSE-release", "SuSE\n"}}, 0, "Red Hat"},
      {"no line feed: the whole content", {{"etc/redhat-release", "CentOS 5"}}, 0, "CentOS 5"},
      {"254 characters are kept", {{"etc/redhat-release", line254 + "\n"}}, 0, line254},
      {"254 characters without line feed", {{"etc/redhat-release", line254}}, 0, line254},
      {"255 characters give an empty name", {{"etc/redhat-release", line255 + "\n"}}, 0, ""},
      {"empty file", {{"etc/redhat-release", ""}}, 0, ""},
      {"release file wins over os-release",
       {{"etc/redhat-release", "Fedora\n"}, {"etc/os-release", "PRETTY_NAME=\"Other\"\n"}}, 0,
       "Fedora"},
      {"os-release PRETTY_NAME, unquoted",
       {{"etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n"}},
       0, "Debian GNU/Linux 12 (bookworm)"},
      {"single quotes and escapes",
       {{"etc/os-release", "PRETTY_NAME='My \\\"Best\\\" OS'\n"}}, 0, "My \"Best\" OS"},
      {"unquoted value", {{"etc/os-release", "PRETTY_NAME=Alpine\n"}}, 0, "Alpine"},
      {"/usr/lib/os-release as fallback",
       {{"usr/lib/os-release", "PRETTY_NAME=\"Arch Linux\"\n"}}, 0, "Arch Linux"},
      {"/etc/os-release without PRETTY_NAME falls through",
       {{"etc/os-release", "NAME=x\n"}, {"usr/lib/os-release", "PRETTY_NAME=\"Lib\"\n"}}, 0, "Lib"},
      {"os-release without PRETTY_NAME anywhere", {{"etc/os-release", "NAME=x\n"}}, 0x200,
       "untouched"},
      {"no release file at all", {}, 0x200, "untouched"},
  };
  for (const ReleaseCase& c : cases) {
    // A new directory per case, so files from one case never reach the next.
    vt::TempDir root;
    for (const auto& f : c.files) root.Write(f.first, f.second);
    char name[255];
    // The preset text shows that a failing call (0x200) leaves the buffer as it was.
    strcpy(name, "untouched");
    // zovaGetOsNameFrom reads the release paths relative to the given root.
    EXPECT_EQ(c.result, zovaGetOsNameFrom(root.Path().c_str(), name)) << c.what;
    EXPECT_EQ(c.name, std::string(name)) << c.what;
  }
}

// A null buffer returns 0x200.
TEST(OsName, NullName) { EXPECT_EQ(0x200, zovaGetOsName(nullptr)); }

// A 300-character source goes into a 300-byte buffer prefilled with 'Z'. The copy must stop at 254
// characters and put the terminator at index 254.
TEST(HostName, CutTo254) {
  char name[300];
  memset(name, 'Z', sizeof(name));
  std::string longName(300, 'h');
  zovaCopyHostName(longName.c_str(), name);
  EXPECT_EQ(std::string(254, 'h'), std::string(name));
  EXPECT_EQ(0, name[254]);
}

// Compares against uname's nodename. A null buffer returns -1, not the 0x200 the other queries
// use.
TEST(HostName, FromTheKernel) {
  struct utsname u;
  ASSERT_EQ(0, uname(&u));
  char name[255];
  EXPECT_EQ(0, zovaGetOsHostname(name));
  EXPECT_STREQ(u.nodename, name);
  EXPECT_EQ(-1, zovaGetOsHostname(nullptr));
}

// Runs only on x86_64 kernels. There the type is 3, zovaOsIs64Bit returns 1, and a null pointer
// returns 0x200.
TEST(OsType, X8664IsThree) {
  struct utsname u;
  ASSERT_EQ(0, uname(&u));
  if (strcmp(u.machine, "x86_64") != 0) GTEST_SKIP() << "not an x86_64 kernel";
  int type = 0;
  EXPECT_EQ(0, zovaGetOsType(&type));
  EXPECT_EQ(3, type);
  EXPECT_EQ(1, zovaOsIs64Bit());
  EXPECT_EQ(0x200, zovaGetOsType(nullptr));
}

// Under the 32-bit personality the kernel reports i686: type 2.
TEST(OsType, OtherMachineIsTwo) {
  // Forks so the personality change stays in the child. The child reports through its exit status:
  // 99 when the personality cannot be set, 98 when the query fails or still says 64-bit, otherwise
  // the type itself.
  pid_t pid = fork();
  if (pid == 0) {
    if (personality(PER_LINUX32) == -1) _exit(99);
    int type = 0;
    _exit(zovaGetOsType(&type) == 0 && zovaOsIs64Bit() == 0 ? type : 98);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 99) GTEST_SKIP() << "no 32-bit personality here";
  EXPECT_EQ(2, WEXITSTATUS(status));
}

// The offset is that of standard time, east of UTC, whatever the season.
TEST(OsTime, SecondsAndStandardOffset) {
  // TZ is saved because setenv changes it for the whole process and for the tests after this one.
  const char* saved = getenv("TZ");
  std::string oldTz = saved != nullptr ? saved : "";
  struct Zone {
    const char* tz;
    int offset;
  };
  // POSIX TZ counts hours west, while the call reports seconds east. "EST5EDT" therefore gives -5
  // × 3600 = -18000 and "CET-1CEST" gives +3600, whether or not summer time is in force.
  for (const Zone& z : {Zone{"EST5EDT", -18000}, Zone{"UTC0", 0}, Zone{"CET-1CEST", 3600}}) {
    setenv("TZ", z.tz, 1);
    unsigned seconds = 0;
    // Starting from 1 means a call that never writes the offset fails the UTC0 case.
    int offset = 1;
    EXPECT_EQ(0, zovaGetOsTime(&seconds, &offset));
    EXPECT_EQ(z.offset, offset) << z.tz;
    // The seconds must be the current Unix time, within two seconds of time().
    EXPECT_LE((long long)time(nullptr) - (long long)seconds, 2);
  }
  // Restores the caller's TZ, then calls tzset so later tests see the original zone.
  if (saved != nullptr) setenv("TZ", oldTz.c_str(), 1); else unsetenv("TZ");
  tzset();
  unsigned seconds = 0;
  int offset = 0;
  EXPECT_EQ(0x200, zovaGetOsTime(nullptr, &offset));
  EXPECT_EQ(0x200, zovaGetOsTime(&seconds, nullptr));
}

// After vidozeOsInit, SIGPIPE goes to vidoze_sig_handler. A write to a pipe with no reader then
// fails with EPIPE instead of ending the process. The handler must still be in place after one
// delivery. SIGPIPE is reset to its default at the end for the tests that follow.
TEST(OsInit, SigpipeNoLongerEndsTheProcess) {
  EXPECT_EQ(0, vidozeOsInit());
  struct sigaction current;
  sigaction(SIGPIPE, nullptr, &current);
  EXPECT_EQ((void*)vidoze_sig_handler, (void*)current.sa_handler);
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  // Closing the read end makes the next write raise SIGPIPE.
  close(fds[0]);
  char byte = 1;
  EXPECT_EQ(-1, write(fds[1], &byte, 1)) << "a write to a gone reader fails instead";
  EXPECT_EQ(EPIPE, errno);
  close(fds[1]);
  sigaction(SIGPIPE, nullptr, &current);
  EXPECT_EQ((void*)vidoze_sig_handler, (void*)current.sa_handler) << "installed again";
  EXPECT_EQ(0, vidozeOsUninit());
  signal(SIGPIPE, SIG_DFL);
}

// Calls the handler directly. Starting from level 0, one SIGUSR1 sets the trace level to all bits
// and vidozeDebugLevel to -1; the next one sets both back to 0.
TEST(OsInit, Sigusr1TogglesTheTraceLevel) {
  vidoze_sig_handler(SIGUSR1);
  EXPECT_EQ(0xFFFFFFFFu, tracelog.GetTraceLevel());
  EXPECT_EQ(-1, vidozeDebugLevel.load());
  vidoze_sig_handler(SIGUSR1);
  EXPECT_EQ(0u, tracelog.GetTraceLevel());
  EXPECT_EQ(0, vidozeDebugLevel.load());
  signal(SIGUSR1, SIG_DFL);
}

// The data holds a NUL and 0xFF to show the helpers move raw bytes. Reading a write-only stream
// returns -1, which keeps an error apart from the 0 returned at end of file.
TEST(OsFiles, ReadWriteAndErrors) {
  vt::TempDir dir;
  std::string path = dir.Path() + "/f";
  FILE* w = zovaOsOpenFile((char*)path.c_str(), (char*)"wb");
  ASSERT_NE(nullptr, w);
  char data[5] = {'a', 0, 'b', (char)0xFF, 'c'};
  EXPECT_EQ(5, zovaOsWriteFile(w, data, 5));
  char buffer[8];
  EXPECT_EQ(-1, zovaOsReadFile(w, buffer, 8)) << "a read error is told from the end of the file";
  EXPECT_EQ(0, zovaOsCloseFile(w));

  FILE* r = zovaOsOpenFile((char*)path.c_str(), (char*)"rb");
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(5, zovaOsReadFile(r, buffer, 8));
  EXPECT_EQ(0, memcmp(data, buffer, 5));
  EXPECT_EQ(0, zovaOsReadFile(r, buffer, 8)) << "end of file";
  EXPECT_EQ(0, zovaOsCloseFile(r));
  // Opening a file that does not exist returns nullptr.
  EXPECT_EQ(nullptr, zovaOsOpenFile((char*)(dir.Path() + "/missing").c_str(), (char*)"rb"));
}

}  // namespace
