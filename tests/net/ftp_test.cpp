// FTP file transfer: the reply reader and the PORT numbers on plain
// sockets, the preparation against a stand-in transport, and whole
// transfers through the interface table with the simulator's network face
// (the card at 127.0.0.5) and a real FTP server at 127.0.0.6 port 21. A
// scripted server stands in where the real one cannot misbehave on demand.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "https_test_util.h"
#include "net_test_util.h"
#include "proc_util.h"
#include "vidoze.h"
#include "vidoze_test_util.h"
#include "vidoze_transport.h"
#include "zova_os_ftp.h"

namespace {

using nt::Bytes;

const char kCardAddress[] = "127.0.0.5";
const char kFtpAddress[] = "127.0.0.6";

// ---------------------------------------------------------------------------
// Replies on a socket pair

struct Pair {
  int fds[2] = {-1, -1};
  Pair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }
  ~Pair() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  void Say(const std::string& text, bool thenClose) {
    ASSERT_EQ((ssize_t)text.size(), write(fds[1], text.data(), text.size()));
    if (thenClose) {
      close(fds[1]);
      fds[1] = -1;
    }
  }
};

TEST(FtpReply, CodesOfWholeReplies) {
  const struct {
    const char* text;
    bool close;
    int reply;
    const char* lastLine;
  } cases[] = {
      {"220 Ready\r\n", false, 220, "220 Ready\r"},
      {"220-Welcome\r\n220 Ready\r\n", false, 220, "220 Ready\r"},
      {"220-Welcome\r\n some text\r\n221 not the end\r\n220-still not\r\n220 end\r\n", false, 220,
       "220 end\r"},
      {"0 nothing\r\n331 Password\r\n", false, 331, "331 Password\r"},
      {"230\n", false, 230, "230"},
      {"hello there\r\n", false, 500, "hello there\r"},
      {"", true, 421, ""},
      {"220-Welcome\r\n", true, 421, ""},
      {"220 Rea", true, 421, ""},
  };
  for (const auto& c : cases) {
    Pair pair;
    pair.Say(c.text, c.close);
    char last[128];
    memset(last, 'x', sizeof(last));
    EXPECT_EQ(c.reply, sockGetReply(pair.fds[0], last, sizeof(last))) << c.text;
    EXPECT_STREQ(c.lastLine, last) << c.text;
  }
}

// A line shorter than a code is a one-line reply whatever the reader's area
// held before; glibc is told to hand out areas full of '-', which made the
// line look like the start of a multi-line reply.
TEST(FtpReply, ShortLineIsNotJudgedByStaleBytes) {
  Pair pair;
  pair.Say("1\r\n220 Ready\r\n", true);
  mallopt(M_PERTURB, (unsigned char)~'-');
  int reply = sockGetReply(pair.fds[0], nullptr, 0);
  mallopt(M_PERTURB, 0);
  EXPECT_EQ(1, reply);
  EXPECT_EQ(220, sockGetReply(pair.fds[0], nullptr, 0));
}

TEST(FtpReply, OverlongLineIsDroppedUpToItsEnd) {
  Pair pair;
  pair.Say("123456789012345\r\nnext\r\n", false);
  char line[8];
  EXPECT_EQ(0, sockReadln(pair.fds[0], line, sizeof(line)));
  EXPECT_EQ(1, sockReadln(pair.fds[0], line, sizeof(line)));
  EXPECT_STREQ("next\r", line);
}

TEST(FtpPort, NumbersOfAddressAndPort) {
  char command[64];
  ASSERT_TRUE(ftpFormatPort(command, sizeof(command), 0xC0A8010Au, 40000));
  EXPECT_STREQ("PORT 192,168,1,10,156,64\r\n", command);
  ASSERT_TRUE(ftpFormatPort(command, sizeof(command), 0x7F000001u, 21));
  EXPECT_STREQ("PORT 127,0,0,1,0,21\r\n", command);
  EXPECT_FALSE(ftpFormatPort(command, 10, 0x7F000001u, 21));
}

TEST(FtpPort, EprtNamesAnIpv6Listener) {
  char command[96];
  ASSERT_TRUE(ftpFormatEprt(command, sizeof(command), "fd00::6", 40000));
  EXPECT_STREQ("EPRT |2|fd00::6|40000|\r\n", command);
  ASSERT_TRUE(ftpFormatEprt(command, sizeof(command), "2001:db8:1234:5678:9abc:def0:1234:5678", 1));
  EXPECT_STREQ("EPRT |2|2001:db8:1234:5678:9abc:def0:1234:5678|1|\r\n", command);
  EXPECT_FALSE(ftpFormatEprt(command, 16, "fd00::6", 40000));
}

// ---------------------------------------------------------------------------
// Preparation against a stand-in transport 1

std::map<int, std::string> fakeObjects;  // group 16 objects the stand-in knows
std::map<int, int> fakeStatus;           // card status for an object
int fakeQueries = 0;

int FakeObjectIdGet(int, int group, int object, int, char* value, int valueSize, int* status) {
  ++fakeQueries;
  if (fakeStatus.count(object)) {
    *status = fakeStatus[object];
    return 0;
  }
  if (group != 16 || !fakeObjects.count(object)) return VIDOZE_ERR_READ;
  // As the transports hand a value over: its bytes, the NUL only when there
  // is room for it; a value longer than the room is refused.
  const std::string& text = fakeObjects[object];
  if (text.size() > (size_t)valueSize) return VIDOZE_ERR_BUFFER_TOO_SMALL;
  memcpy(value, text.c_str(), std::min(text.size() + 1, (size_t)valueSize));
  *status = 0;
  return 0;
}

int FakeOk() { return 0; }

class FtpPrep : public ::testing::Test {
 protected:
  void SetUp() override {
    static const VidozeTransport fake = {FakeOk,          FakeOk,         nullptr,
                                         FakeObjectIdGet, nullptr,        spcmpTcpGetFile,
                                         spcmpTcpPutFile};
    fakeObjects = {{6, "kelftp"}, {7, "1"}, {8, "secret"}, {2, "192.168.0.253"}};
    fakeStatus.clear();
    fakeQueries = 0;
    ASSERT_EQ(0, vidozeReplaceTransportColumn(1, &fake));
    ZOVA_TRANSPORT_INFO info;
    memset(&info, 0, sizeof(info));
    info.sessionType = VIDOZE_SESSION_SPCMP_TCP;
    ASSERT_EQ(0, zovaSetTransportSessionInfo(&info));
    ASSERT_EQ(0, vidozeInit());
  }
  void TearDown() override {
    vidozeUninit();
    vidozeReplaceTransportColumn(1, nullptr);
  }
  ftp_connection c;
};

TEST_F(FtpPrep, ServerIsTheConfiguredAddressPlusOne) {
  const struct {
    const char* configured;
    int result;
    const char* server;
  } cases[] = {
      {"192.168.0.253", 0, "192.168.0.254"}, {"10.0.0.5", 0, "10.0.0.6"},
      {"10.0.0.99", 0, "10.0.0.100"},        {"192.168.0.254", -1, nullptr},
      {"192.168.0.0", -1, nullptr},          {"192.168.0.", -1, nullptr},
      {"localhost", -1, nullptr},
      // IPv6: the last 16-bit group plus one, in the short form; a full
      // address is longer than the 16 bytes this field once had.
      {"fd00::5", 0, "fd00::6"},
      {"fe80::9", 0, "fe80::a"},
      {"2001:db8::12ff", 0, "2001:db8::1300"},
      {"2001:db8:1234:5678:9abc:def0:1234:5678", 0, "2001:db8:1234:5678:9abc:def0:1234:5679"},
      {"2001:db8::ffff", -1, nullptr},
      {"2001:db8::zz", -1, nullptr},
  };
  for (const auto& k : cases) {
    fakeObjects[2] = k.configured;
    EXPECT_EQ(k.result, ftpPrep(3, nullptr, &c)) << k.configured;
    if (k.server != nullptr) {
      EXPECT_STREQ(k.server, c.szFtpAddress);
    }
  }
  EXPECT_STREQ("kelftp", c.szFtpUserId);
  EXPECT_STREQ("secret", c.szFtpPassword);
  EXPECT_EQ(-1, c.fdFile);
  EXPECT_EQ(-1, c.sockControl);
}

TEST_F(FtpPrep, NtvTypeOtherThan3AsksNothing) {
  EXPECT_EQ(-1, ftpPrep(1, nullptr, &c));
  EXPECT_EQ(0, fakeQueries);
  EXPECT_EQ(VIDOZE_ERR_FTP_GET, zovaGetFile(1, (char*)"/tmp/none", (char*)"x"));
  EXPECT_EQ(0, fakeQueries);
}

// A user ID or password that fills its field has no end: it would go out
// with the next field glued to it (USER AAAA...ftppass). Refused, and so is
// the transfer; one byte shorter is taken as it is.
TEST_F(FtpPrep, AccountObjectThatFillsItsFieldIsRefused) {
  vt::TempDir dir;
  std::string up = dir.Write("up", "data");
  const struct {
    int object;
    const char* field;
    size_t size;
  } fields[] = {{6, c.szFtpUserId, sizeof(c.szFtpUserId)},
                {8, c.szFtpPassword, sizeof(c.szFtpPassword)}};
  for (const auto& f : fields) {
    std::string kept = fakeObjects[f.object];
    fakeObjects[f.object] = std::string(f.size - 1, 'A');
    EXPECT_EQ(0, ftpPrep(3, nullptr, &c)) << f.object;
    EXPECT_EQ(f.size - 1, strlen(f.field)) << f.object;
    fakeObjects[f.object] = std::string(f.size, 'A');
    EXPECT_NE(0, ftpPrep(3, nullptr, &c)) << f.object;
    EXPECT_EQ(VIDOZE_ERR_FTP_GET, zovaGetFile(3, (char*)(dir.Path() + "/down").c_str(), (char*)"x"));
    EXPECT_EQ(VIDOZE_ERR_FTP_PUT, zovaPutFile(3, (char*)up.c_str(), (char*)"x"));
    fakeObjects[f.object] = kept;
  }
}

// An upload without a local file is refused before the card is asked for
// anything (it used to store an empty file over the card's).
TEST_F(FtpPrep, UploadWithoutALocalFileIsRefusedFirst) {
  EXPECT_EQ(VIDOZE_ERR_INVALID_PARAMETER, zovaPutFile(3, nullptr, (char*)"x"));
  EXPECT_EQ(0, fakeQueries);
}

// Active mode against a server that lets a third host (or a local user)
// connect to the data listener first: that connection is shut out at once
// and the server's own is taken. Before, a fetch stored the intruder's data
// and an upload handed it the file.
// The same over IPv6, where the listener is offered with EPRT.
TEST_F(FtpPrep, DataConnectionOnlyFromTheServer) {
  const struct {
    const char* card;
    const char* server;
    const char* intruder;
  } families[] = {{"127.0.0.5", kFtpAddress, "127.0.0.9"}, {"fd00::5", "fd00::6", "fd00::9"}};
  ASSERT_TRUE(nt::AddLoopbackAddress("fd00::6"));
  ASSERT_TRUE(nt::AddLoopbackAddress("fd00::9"));
  for (const auto& f : families) {
    vt::TempDir dir;
    fakeObjects[2] = f.card;
    ht::Peer server;
    ASSERT_TRUE(server.Start({kt::SourcePath("tests/net/hostile_card.py"), "--mode", "ftp-server",
                              "--address", f.server, "--port", "21", "--intruder", f.intruder,
                              "--record", dir.Path() + "/record"},
                             dir.Path() + "/server.out"));
    std::string down = dir.Path() + "/down";
    EXPECT_EQ(0, zovaGetFile(3, (char*)down.c_str(), (char*)"remote")) << f.server;
    EXPECT_EQ("GOOD", kt::ReadFile(down)) << f.server;
    std::string up = dir.Write("up", "the root's secret");
    EXPECT_EQ(0, zovaPutFile(3, (char*)up.c_str(), (char*)"remote")) << f.server;
    EXPECT_EQ("the root's secret", kt::ReadFile(dir.Path() + "/record.server")) << f.server;
    EXPECT_EQ("", kt::ReadFile(dir.Path() + "/record.intruder")) << f.server;
  }
}

TEST_F(FtpPrep, FailedQueriesEndThePreparation) {
  fakeStatus[8] = 0x21;  // the card does not know the password object
  EXPECT_EQ(0x21, ftpPrep(3, nullptr, &c));
  fakeStatus.clear();
  fakeObjects.erase(7);  // the transport fails after a query that worked
  EXPECT_EQ(VIDOZE_ERR_READ, ftpPrep(3, nullptr, &c));
}

// ---------------------------------------------------------------------------
// Whole transfers

// A scripted FTP server on 127.0.0.6:21 for what a real one does not do.
struct FakeFtpServer {
  enum Mode { kUserLetsIn, kCutDownload, kResetUpload };
  nt::ScriptedPeer peer;
  std::atomic<bool> sawPass{false};
  // Waits for the script to end and its descriptors to be closed.
  bool Finish() { return kt::WaitFor([this] { return peer.Served() == 1; }, 15000); }

  static int ConnectBack(const std::string& portLine) {
    unsigned h[4], p[2];
    if (sscanf(portLine.c_str(), "PORT %u,%u,%u,%u,%u,%u", &h[0], &h[1], &h[2], &h[3], &p[0],
               &p[1]) != 6)
      return -1;
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)(p[0] << 8 | p[1]));
    a.sin_addr.s_addr = htonl(h[0] << 24 | h[1] << 16 | h[2] << 8 | h[3]);
    // From the server's own address, as a real server connects: the host
    // takes a data connection from no other.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in self = {};
    self.sin_family = AF_INET;
    inet_pton(AF_INET, kFtpAddress, &self.sin_addr);
    if (bind(fd, (struct sockaddr*)&self, sizeof(self)) != 0 ||
        connect(fd, (struct sockaddr*)&a, sizeof(a)) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  static std::string Line(int fd) {
    std::string line;
    for (;;) {
      Bytes b = nt::RecvExactly(fd, 1, 10000);
      if (b.empty() || b[0] == '\n') return line;
      line += (char)b[0];
    }
  }

  static void Say(int fd, const std::string& text) { nt::SendAll(fd, Bytes(text.begin(), text.end())); }

  bool Start(Mode mode) {
    return peer.Start(
        [this, mode](int fd) {
          Say(fd, "220 fake\r\n");
          Line(fd);  // USER
          if (mode == kUserLetsIn) {
            Say(fd, "230 come in\r\n");
            if (Line(fd).rfind("PASS", 0) == 0) sawPass = true;
            return;
          }
          Say(fd, "331 password\r\n");
          Line(fd);  // PASS
          Say(fd, "230 in\r\n");
          Line(fd);  // TYPE I
          Say(fd, "200 binary\r\n");
          std::string port = Line(fd);
          Say(fd, "200 ok\r\n");
          Line(fd);  // RETR or STOR
          int data = ConnectBack(port);
          if (mode == kCutDownload) {
            Say(fd, "150 opening\r\n");
            nt::SendAll(data, Bytes(1000, 'd'));
            close(data);
            Say(fd, "426 Connection closed; transfer aborted.\r\n");
          } else {
            // The data connection is reset before the host sends a byte.
            struct linger reset = {1, 0};
            setsockopt(data, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
            close(data);
            Say(fd, "150 opening\r\n");
            Say(fd, "226 all fine, says this server\r\n");
          }
          Line(fd);  // QUIT, if any
          Say(fd, "221 bye\r\n");
        },
        kFtpAddress, 21);
  }
};

Bytes RandomBytes(size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  Bytes b(n);
  for (auto& x : b) x = (uint8_t)generator();
  return b;
}

std::string AsString(const Bytes& b) { return std::string(b.begin(), b.end()); }

class FtpTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    served = dir.Path() + "/served";
    local = dir.Path() + "/local";
    mkdir(served.c_str(), 0700);
    mkdir(local.c_str(), 0700);
    api = vidozeGetInterface(VIDOZE_USER_SIGNATURE);
    ASSERT_NE(nullptr, api);
  }
  void TearDown() override {
    if (initialised) api->vidozeUninit();
    if (HasFailure()) {
      printf("card log:\n%s\nftp log:\n%s\n", card.Log().c_str(),
             kt::ReadFile(dir.Path() + "/ftp.log").c_str());
    }
  }

  void StartCard(const std::vector<std::string>& args = {}) {
    ASSERT_TRUE(card.Start(kCardAddress, args)) << kt::ReadFile(card.Path("card.out"));
    ZOVA_TRANSPORT_INFO info = nt::TcpSession(kCardAddress);
    ASSERT_EQ(0, api->zovaSetTransportSessionInfo(&info));
    ASSERT_EQ(0, api->vidozeInit());
    initialised = true;
  }
  void StartFtp() {
    // The simulator's FTP account: kelftp / kelftp.
    ASSERT_TRUE(ftp.Start(kFtpAddress, served, "kelftp", "kelftp", dir.Path() + "/ftp.log"))
        << kt::ReadFile(dir.Path() + "/ftp.log");
  }
  int Put(const std::string& localPath, const std::string& remote) {
    return api->zovaPutFile(3, (char*)localPath.c_str(), (char*)remote.c_str());
  }
  int Get(const std::string& localPath, const std::string& remote) {
    return api->zovaGetFile(3, (char*)localPath.c_str(), (char*)remote.c_str());
  }
  // Nothing but `name` itself (when expected) in the local directory.
  void ExpectOnlyLocal(const std::vector<std::string>& names) {
    std::string listing = kt::Run({"ls", "-A", local}).out;
    std::string expected;
    for (const auto& n : names) expected += n + "\n";
    EXPECT_EQ(expected, listing);
  }

  const vidozeInterface* api = nullptr;
  bool initialised = false;
  vt::TempDir dir;
  std::string served, local;
  nt::NetCard card{dir.Path()};
  nt::FtpServer ftp;
};

TEST_F(FtpTransfer, PutAndFetchCompareByteForByte) {
  StartCard();
  StartFtp();
  const struct {
    const char* name;
    size_t size;
  } files[] = {{"empty.bin", 0}, {"small.bin", 100}, {"large.bin", 1024 * 1024}};
  int descriptors = nt::OpenDescriptors();
  for (const auto& f : files) {
    Bytes content = RandomBytes(f.size, (unsigned)f.size + 1);
    std::string up = local + "/" + f.name;
    ASSERT_TRUE(kt::WriteFile(up, AsString(content)));
    ASSERT_EQ(0, Put(up, f.name)) << f.name;
    EXPECT_TRUE(AsString(content) == kt::ReadFile(served + "/" + f.name)) << f.name;

    std::string down = local + "/back-" + f.name;
    ASSERT_EQ(0, Get(down, f.name)) << f.name;
    EXPECT_TRUE(AsString(content) == kt::ReadFile(down)) << f.name;
    struct stat st;
    ASSERT_EQ(0, stat(down.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777) << f.name;
    EXPECT_EQ(descriptors, nt::OpenDescriptors()) << f.name << ": no descriptor left open";
  }
}

// A card on an IPv6 network: its file server is its address plus one, and
// the real FTP server takes the data connection offered by EPRT.
TEST_F(FtpTransfer, PutAndFetchOverIpv6) {
  ASSERT_TRUE(nt::AddLoopbackAddress("fd00::5"));
  ASSERT_TRUE(nt::AddLoopbackAddress("fd00::6"));
  ASSERT_TRUE(card.Start("fd00::5")) << kt::ReadFile(card.Path("card.out"));
  ZOVA_TRANSPORT_INFO info = nt::TcpSession("fd00::5");
  ASSERT_EQ(0, api->zovaSetTransportSessionInfo(&info));
  ASSERT_EQ(0, api->vidozeInit());
  initialised = true;
  ASSERT_TRUE(ftp.Start("fd00::6", served, "kelftp", "kelftp", dir.Path() + "/ftp.log"));
  Bytes content = RandomBytes(200000, 6);
  std::string up = local + "/six.bin";
  ASSERT_TRUE(kt::WriteFile(up, AsString(content)));
  ASSERT_EQ(0, Put(up, "six.bin"));
  EXPECT_TRUE(AsString(content) == kt::ReadFile(served + "/six.bin"));
  std::string down = local + "/back.bin";
  ASSERT_EQ(0, Get(down, "six.bin"));
  EXPECT_TRUE(AsString(content) == kt::ReadFile(down));
}

TEST_F(FtpTransfer, WrongFtpPasswordLeavesTheLocalFileAlone) {
  StartCard({"--object", "16:8=not-the-password"});
  StartFtp();
  ASSERT_TRUE(kt::WriteFile(served + "/remote.txt", "server copy"));
  std::string mine = local + "/remote.txt";
  ASSERT_TRUE(kt::WriteFile(mine, "my own precious copy"));
  int descriptors = nt::OpenDescriptors();
  EXPECT_EQ(VIDOZE_ERR_FTP_GET, Get(mine, "remote.txt"));
  EXPECT_EQ("my own precious copy", kt::ReadFile(mine));
  EXPECT_EQ(VIDOZE_ERR_FTP_PUT, Put(mine, "uploaded.txt"));
  EXPECT_FALSE(kt::FileExists(served + "/uploaded.txt"));
  ExpectOnlyLocal({"remote.txt"});
  EXPECT_EQ(descriptors, nt::OpenDescriptors());
}

TEST_F(FtpTransfer, MissingRemoteFileFailsWithoutALocalFile) {
  StartCard();
  StartFtp();
  EXPECT_EQ(VIDOZE_ERR_FTP_GET, Get(local + "/nothing.bin", "nothing.bin"));
  // A missing local file is found before the card is asked anything.
  EXPECT_EQ(VIDOZE_ERR_FILE_OPEN, Put(local + "/absent.bin", "absent.bin"));
  ExpectOnlyLocal({});
}

TEST_F(FtpTransfer, LineEndInARemoteNameIsRefused) {
  StartCard();
  StartFtp();
  ASSERT_TRUE(kt::WriteFile(served + "/keep.txt", "keep me"));
  std::string up = local + "/up.txt";
  ASSERT_TRUE(kt::WriteFile(up, "data"));
  EXPECT_EQ(VIDOZE_ERR_FTP_GET, Get(local + "/x", "x\r\nDELE keep.txt"));
  EXPECT_EQ(VIDOZE_ERR_FTP_PUT, Put(up, "y\nDELE keep.txt"));
  EXPECT_EQ("keep me", kt::ReadFile(served + "/keep.txt"));
  ExpectOnlyLocal({"up.txt"});
}

TEST_F(FtpTransfer, LocalWriteErrorFailsTheDownload) {
  StartCard();
  StartFtp();
  ASSERT_TRUE(kt::WriteFile(served + "/big.bin", AsString(RandomBytes(200000, 7))));
  // Files of this process may not grow beyond 64 KB: the download's writes
  // fail part way (the servers started before are not bound by it).
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit old, small = {65536, 65536};
  getrlimit(RLIMIT_FSIZE, &old);
  small.rlim_max = old.rlim_max;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  int rc = Get(local + "/big.bin", "big.bin");
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(VIDOZE_ERR_FTP_GET, rc);
  ExpectOnlyLocal({});
}

TEST_F(FtpTransfer, ServerThatLetsTheUserInWithoutPasswordIsRefused) {
  StartCard();
  FakeFtpServer fake;
  ASSERT_TRUE(fake.Start(FakeFtpServer::kUserLetsIn));
  int descriptors = nt::OpenDescriptors();
  EXPECT_EQ(VIDOZE_ERR_FTP_GET, Get(local + "/x.bin", "x.bin"));
  ASSERT_TRUE(fake.Finish());
  EXPECT_FALSE(fake.sawPass.load());
  ExpectOnlyLocal({});
  EXPECT_EQ(descriptors, nt::OpenDescriptors());
}

// The download keeps what is at the local name what it is: a link still
// points where it did, a file keeps its owner and mode; a directory as the
// local name is refused before the card is asked for its FTP account.
TEST_F(FtpTransfer, DownloadKeepsTheTargetsKindOwnerAndMode) {
  StartCard();
  StartFtp();
  ASSERT_TRUE(kt::WriteFile(served + "/d.bin", "new contents"));
  ASSERT_TRUE(kt::WriteFile(local + "/real", "old"));
  ASSERT_EQ(0, symlink("real", (local + "/link").c_str()));
  ASSERT_EQ(0, Get(local + "/link", "d.bin"));
  struct stat st;
  ASSERT_EQ(0, lstat((local + "/link").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ("new contents", kt::ReadFile(local + "/real"));

  std::string mine = local + "/mine";
  ASSERT_TRUE(kt::WriteFile(mine, "old"));
  ASSERT_EQ(0, chmod(mine.c_str(), 0640));
  ASSERT_EQ(0, chown(mine.c_str(), 65534, 65534));
  ASSERT_EQ(0, Get(mine, "d.bin"));
  ASSERT_EQ(0, stat(mine.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
  EXPECT_EQ(65534u, st.st_uid);
  EXPECT_EQ("new contents", kt::ReadFile(mine));

  int queries = card.Log().size();
  EXPECT_EQ(VIDOZE_ERR_FILE_OPEN, Get(local, "d.bin"));
  EXPECT_EQ(VIDOZE_ERR_FILE_OPEN, Put(local, "d.bin"));
  EXPECT_EQ(queries, (int)card.Log().size()) << "the card was asked nothing";
  ExpectOnlyLocal({"link", "mine", "real"});
}

TEST_F(FtpTransfer, DownloadCutOffLeavesNoFile) {
  StartCard();
  FakeFtpServer fake;
  ASSERT_TRUE(fake.Start(FakeFtpServer::kCutDownload));
  int descriptors = nt::OpenDescriptors();
  EXPECT_EQ(VIDOZE_ERR_FTP_GET, Get(local + "/cut.bin", "cut.bin"));
  ASSERT_TRUE(fake.Finish());
  ExpectOnlyLocal({});
  EXPECT_EQ(descriptors, nt::OpenDescriptors());
}

TEST_F(FtpTransfer, UploadWhoseDataConnectionBreaksFails) {
  StartCard();
  FakeFtpServer fake;
  ASSERT_TRUE(fake.Start(FakeFtpServer::kResetUpload));
  std::string up = local + "/up.bin";
  ASSERT_TRUE(kt::WriteFile(up, AsString(RandomBytes(8 * 1024 * 1024, 3))));
  int descriptors = nt::OpenDescriptors();
  // The server even claims success (226): the failed sends alone decide.
  EXPECT_EQ(VIDOZE_ERR_FTP_PUT, Put(up, "up.bin"));
  ASSERT_TRUE(fake.Finish());
  EXPECT_EQ(descriptors, nt::OpenDescriptors());
}

}  // namespace
