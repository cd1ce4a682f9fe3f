// Whole transfers through the running service to the simulated card on a
// pseudo-terminal: what reaches the card, what comes back, and the faults
// of a card the host has to cope with.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

#include "kel_client_connection.h"
#include "proc_util.h"
#include "tftp_test_util.h"
#include "zova_ftp.h"

using tt::Bytes;
using tt::CardAndService;
using tt::TftpEvent;

namespace {

const long kBlock = 2048;
const size_t kSizes[] = {0, 100, 2048, 4096, 5000};

// The block sizes a file of `size` bytes goes in when the sender stops at
// the end of the file (no empty block after a full one).
std::vector<long> PutBlockSizes(size_t size) {
  std::vector<long> sizes(size / kBlock, kBlock);
  if (size % kBlock) sizes.push_back(size % kBlock);
  return sizes;
}

std::vector<long> Blocks(const std::vector<TftpEvent>& events, const std::string& op) {
  std::vector<long> blocks;
  for (const auto& e : events)
    if (e.op == op) blocks.push_back(e.block);
  return blocks;
}

std::vector<long> Range(long from, long to) {
  std::vector<long> v;
  for (long b = from; b <= to; ++b) v.push_back(b);
  return v;
}

int Put(const std::string& local, const std::string& remote) {
  std::string l = local, r = remote;
  return zovaSpcmpPutFile(3, &l[0], &r[0]);
}

int Get(const std::string& local, const std::string& remote) {
  std::string l = local, r = remote;
  return zovaSpcmpGetFile(3, &l[0], &r[0]);
}

}  // namespace

TEST(CardPut, SizesArriveWholeInBlocksOneToN) {
  CardAndService card;
  ASSERT_TRUE(card.ok());
  for (size_t size : kSizes) {
    SCOPED_TRACE(testing::Message() << size << " bytes");
    card.ClearEvents();
    Bytes data = tt::RandomBytes(size, (unsigned)size);
    std::string local = card.HostDir() + "/up.bin";
    tt::WriteBytes(local, data);
    ASSERT_EQ(0, Put(local, "up.bin"));
    EXPECT_EQ(data, tt::ReadBytes(card.CardDir() + "/up.bin"));

    auto in = card.Events("in");
    ASSERT_FALSE(in.empty());
    EXPECT_EQ("WRQ", in[0].op);
    EXPECT_EQ("up.bin", in[0].name);
    std::vector<TftpEvent> blocks(in.begin() + 1, in.end());
    std::vector<long> sizes;
    for (const auto& e : blocks) sizes.push_back(e.size);
    EXPECT_EQ(PutBlockSizes(size), sizes);
    EXPECT_EQ(Range(1, (long)sizes.size()), Blocks(blocks, "DATA"));
  }
}

TEST(CardGet, SizesArriveWhole) {
  CardAndService card;
  ASSERT_TRUE(card.ok());
  for (size_t size : kSizes) {
    SCOPED_TRACE(testing::Message() << size << " bytes");
    card.ClearEvents();
    Bytes data = tt::RandomBytes(size, 100 + (unsigned)size);
    tt::WriteBytes(card.CardDir() + "/down.bin", data);
    std::string local = card.HostDir() + "/down.bin";
    ASSERT_EQ(0, Get(local, "down.bin"));
    EXPECT_EQ(data, tt::ReadBytes(local));
    EXPECT_FALSE(kt::FileExists(local + ".part"));

    // RRQ, then one ACK per block; the card sends a last, short block
    // (empty for a multiple of 2048), and its ACK ends the transfer.
    auto in = card.Events("in");
    ASSERT_FALSE(in.empty());
    EXPECT_EQ("RRQ", in[0].op);
    EXPECT_EQ(Range(1, (long)size / kBlock + 1), Blocks(in, "ACK"));
  }
}

// A card that leaves the ACK of the last block unanswered: that ACK goes
// out once (no retries), and its time-out ends the get with success.
TEST(CardGet, UnansweredLastAckEndsTheGetAfterOneWait) {
  CardAndService card({"--tftp-final", "silent"});
  ASSERT_TRUE(card.ok());
  Bytes data = tt::RandomBytes(5000, 16);
  tt::WriteBytes(card.CardDir() + "/q.bin", data);
  std::string local = card.HostDir() + "/q.bin";
  long long start = kt::NowMs();
  EXPECT_EQ(0, Get(local, "q.bin"));
  long long elapsed = kt::NowMs() - start;
  EXPECT_GE(elapsed, 6000 - 100);
  EXPECT_LT(elapsed, 2 * 6000);
  EXPECT_EQ(data, tt::ReadBytes(local));
  EXPECT_EQ((std::vector<long>{1, 2, 3}), Blocks(card.Events("in"), "ACK"));
}

// Blocks 4 and 5 go again after the card acknowledged block 3 in answer to
// block 5; the card, which answers each request once, lets each resent
// block's extra wait run out (6 s each).
TEST(CardPut, AckOfBlock3ToBlock5SendsBlocks4And5Again) {
  CardAndService card({"--tftp-ack-behind", "2", "--tftp-ack-behind-at", "5"});
  ASSERT_TRUE(card.ok());
  Bytes data = tt::RandomBytes(6 * kBlock + 99, 7);
  std::string local = card.HostDir() + "/f.bin";
  tt::WriteBytes(local, data);
  ASSERT_EQ(0, Put(local, "f.bin"));
  EXPECT_EQ((std::vector<long>{1, 2, 3, 4, 5, 4, 5, 6, 7}), Blocks(card.Events("in"), "DATA"));
  EXPECT_EQ((std::vector<long>{0, 1, 2, 3, 4, 3, 4, 5, 6, 7}), Blocks(card.Events("out"), "ACK"));
  EXPECT_EQ(data, tt::ReadBytes(card.CardDir() + "/f.bin"));
}

TEST(CardPut, AckTenBehindEndsTheTransfer) {
  CardAndService card({"--tftp-ack-behind", "10", "--tftp-ack-behind-at", "12"});
  ASSERT_TRUE(card.ok());
  std::string local = card.HostDir() + "/f.bin";
  tt::WriteBytes(local, tt::RandomBytes(14 * kBlock, 8));
  EXPECT_EQ(0x214, Put(local, "f.bin"));
  EXPECT_EQ(Range(1, 12), Blocks(card.Events("in"), "DATA"));
}

// The card sends block 2 again in answer to its ACK: a copy is
// acknowledged again; the fourth copy in a row ends the get.
TEST(CardGet, RepeatedBlockIsAcknowledgedAgainUpToThreeCopies) {
  struct Case {
    int extraCopies;
    int status;
    int acksOfBlock2;
  };
  const Case cases[] = {{1, 0, 2}, {2, 0, 3}, {3, 0x215, 3}};
  Bytes data = tt::RandomBytes(5000, 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.extraCopies << " extra copies");
    CardAndService card({"--tftp-repeat-data", "2", "--tftp-repeat-times",
                         std::to_string(c.extraCopies)});
    ASSERT_TRUE(card.ok());
    tt::WriteBytes(card.CardDir() + "/r.bin", data);
    std::string local = card.HostDir() + "/r.bin";
    EXPECT_EQ(c.status, Get(local, "r.bin"));
    auto acks = Blocks(card.Events("in"), "ACK");
    EXPECT_EQ(c.acksOfBlock2, std::count(acks.begin(), acks.end(), 2));
    if (c.status == 0) {
      EXPECT_EQ(data, tt::ReadBytes(local));
    } else {
      EXPECT_FALSE(kt::FileExists(local));
    }
  }
}

// Four writes, each followed by a 6-second wait, then a time-out.
TEST(CardSilent, WriteRequestTimesOutAfterFourAttempts) {
  CardAndService card({"--tftp-silent"});
  ASSERT_TRUE(card.ok());
  KelClientConnection connection;
  ASSERT_EQ(0, connection.Connect(1000));
  long long start = kt::NowMs();
  EXPECT_EQ(0x212, tftpWriteFileRequest(&connection, (char*)"fw.bin", 0));
  long long elapsed = kt::NowMs() - start;
  EXPECT_GE(elapsed, 4 * 6000 - 100);
  EXPECT_LT(elapsed, 4 * 6000 + 3000);
  connection.Close();
  // The relay holds each repeat until its forced count-down, but all four reach the card.
  kt::WaitFor([&] { return Blocks(card.Events("in"), "WRQ").size() >= 4; }, 3000);
  EXPECT_EQ(4u, card.Events("in").size());
}

// Whatever way a get fails, the caller's name holds no partial file, and a
// file that was there before stays as it was.
TEST(CardGet, FailedGetLeavesNoPartialFile) {
  struct Case {
    const char* what;
    std::vector<std::string> simArgs;
    bool earlierFile;
  };
  const std::vector<std::string> refused = {"--tftp-error", "1"};
  const std::vector<std::string> errorAtBlock3 = {"--tftp-error", "3", "--tftp-error-block", "2"};
  const std::vector<std::string> fourCopies = {"--tftp-repeat-data", "2", "--tftp-repeat-times", "3"};
  const Case cases[] = {
      {"read request refused", refused, false},
      {"read request refused, earlier file", refused, true},
      {"error in place of block 3", errorAtBlock3, false},
      {"error in place of block 3, earlier file", errorAtBlock3, true},
      {"fourth copy of block 2, earlier file", fourCopies, true},
  };
  Bytes data = tt::RandomBytes(5 * kBlock, 12);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CardAndService card(c.simArgs);
    ASSERT_TRUE(card.ok());
    tt::WriteBytes(card.CardDir() + "/g.bin", data);
    std::string local = card.HostDir() + "/g.bin";
    if (c.earlierFile) kt::WriteFile(local, "the earlier copy");
    EXPECT_EQ(0x215, Get(local, "g.bin"));
    if (c.earlierFile) {
      EXPECT_EQ("the earlier copy", kt::ReadFile(local));
    } else {
      EXPECT_FALSE(kt::FileExists(local));
    }
    EXPECT_FALSE(kt::FileExists(local + ".part"));
  }
}

// A disk that fills up is a local write failure, not a short file: whether
// it shows while blocks are written, or only when the last buffered bytes
// are flushed as the file is closed.
TEST(CardGet, FullDiskFailsTheGetAndLeavesNothing) {
  CardAndService card;
  ASSERT_TRUE(card.ok());
  std::string small = card.HostDir() + "/small";
  ASSERT_EQ(0, mkdir(small.c_str(), 0700));
  ASSERT_EQ(0, mount("none", small.c_str(), "tmpfs", 0, "size=8k"));  // two pages
  const size_t sizes[] = {40 * kBlock, 4 * kBlock + 100};
  for (size_t size : sizes) {
    SCOPED_TRACE(testing::Message() << size << " bytes");
    tt::WriteBytes(card.CardDir() + "/big.bin", tt::RandomBytes(size, 13));
    EXPECT_EQ(0x216, Get(small + "/big.bin", "big.bin"));
    EXPECT_FALSE(kt::FileExists(small + "/big.bin"));
    EXPECT_FALSE(kt::FileExists(small + "/big.bin.part"));
  }
  umount(small.c_str());
}

// What is at the local name stays what it is: a link keeps pointing where
// it did, a FIFO is written to, a file keeps its owner, mode and other names.
TEST(CardGet, TargetKeepsItsKindOwnerModeAndLinks) {
  CardAndService card;
  ASSERT_TRUE(card.ok());
  Bytes data = tt::RandomBytes(3 * kBlock + 7, 30);
  tt::WriteBytes(card.CardDir() + "/d.bin", data);
  std::string dir = card.HostDir();

  {
    SCOPED_TRACE("symbolic link");
    kt::WriteFile(dir + "/real", "old");
    ASSERT_EQ(0, symlink("real", (dir + "/link").c_str()));
    ASSERT_EQ(0, Get(dir + "/link", "d.bin"));
    struct stat st;
    ASSERT_EQ(0, lstat((dir + "/link").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(data, tt::ReadBytes(dir + "/real"));
  }
  {
    SCOPED_TRACE("file of another user, mode 0600, two names");
    std::string file = dir + "/secret";
    kt::WriteFile(file, "old");
    ASSERT_EQ(0, chown(file.c_str(), 65534, 65534));
    ASSERT_EQ(0, chmod(file.c_str(), 0600));
    ASSERT_EQ(0, link(file.c_str(), (dir + "/other-name").c_str()));
    ASSERT_EQ(0, Get(file, "d.bin"));
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(65534u, st.st_uid);
    EXPECT_EQ(65534u, st.st_gid);
    EXPECT_EQ(data, tt::ReadBytes(dir + "/other-name"));
    ASSERT_EQ(0, unlink((dir + "/other-name").c_str()));
    ASSERT_EQ(0, chmod(file.c_str(), 0640));  // one name now: replaced by rename
    ASSERT_EQ(0, Get(file, "d.bin"));
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(65534u, st.st_uid);
  }
  {
    SCOPED_TRACE("FIFO");
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    pid_t reader = kt::Spawn({"cp", fifo, dir + "/from-fifo"});
    ASSERT_EQ(0, Get(fifo, "d.bin"));
    int status = -1;
    EXPECT_TRUE(kt::WaitExit(reader, 10000, &status));
    EXPECT_EQ(0, status);
    EXPECT_EQ(data, tt::ReadBytes(dir + "/from-fifo"));
    struct stat st;
    ASSERT_EQ(0, lstat(fifo.c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
  // Nothing but the names the test made.
  kt::RunResult ls = kt::Run({"ls", "-A", dir});
  EXPECT_EQ("fifo\nfrom-fifo\nlink\nreal\nsecret\n", ls.out);
}

// A local user who swaps the target's name for a link to a root-only file
// while the data comes in gets nothing written through it: the data reaches
// only the file that was the target when the fetch began (the other name of
// a hard-linked file), or replaces the link itself.
TEST(CardGet, NameSwappedForALinkMidwayWritesNothingThroughIt) {
  const struct {
    const char* what;
    bool hardLinked;
    mode_t dirMode;
  } cases[] = {
      {"file with two names, group-writable directory", true, 0770},
      {"file with two names, sticky directory", true, 01777},
      {"file with one name, sticky directory", false, 01777},
  };
  Bytes data = tt::RandomBytes(20 * kBlock, 34);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CardAndService card({"--tftp-delay-ms", "40"});
    ASSERT_TRUE(card.ok());
    tt::WriteBytes(card.CardDir() + "/d.bin", data);
    std::string victim = card.HostDir() + "/shadow";
    kt::WriteFile(victim, "root only");
    ASSERT_EQ(0, chmod(victim.c_str(), 0600));
    std::string shared = card.HostDir() + "/shared";
    ASSERT_EQ(0, mkdir(shared.c_str(), 0700));
    ASSERT_EQ(0, chmod(shared.c_str(), c.dirMode));
    std::string local = shared + "/target";
    kt::WriteFile(local, "old");
    if (c.hardLinked) {
      ASSERT_EQ(0, link(local.c_str(), (shared + "/other").c_str()));
    }

    int rc = -1;
    std::thread fetch([&] { rc = Get(local, "d.bin"); });
    bool midway = kt::WaitFor([&] { return Blocks(card.Events("in"), "ACK").size() >= 3; }, 15000);
    ASSERT_EQ(0, unlink(local.c_str()));
    ASSERT_EQ(0, symlink(victim.c_str(), local.c_str()));
    size_t acked = Blocks(card.Events("in"), "ACK").size();
    fetch.join();
    ASSERT_TRUE(midway);
    EXPECT_LT(acked, 20u) << "swapped after the end";

    EXPECT_EQ("root only", kt::ReadFile(victim));
    EXPECT_EQ(0, rc);
    if (c.hardLinked) {
      EXPECT_EQ(data, tt::ReadBytes(shared + "/other"));
    } else {
      struct stat st;
      ASSERT_EQ(0, lstat(local.c_str(), &st));
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(data, tt::ReadBytes(local));
    }
  }
}

// A link is followed only when it belongs to the caller or to root,
// wherever it stands and whatever the host's protected-symlinks setting:
// another user's link, even in that user's own directory, would let them
// choose which file the fetch writes. A refused link is a local failure
// (0x21A, kelctl says why) and the card is not asked.
TEST(CardFiles, LinksAreFollowedOnlyForTrustedOwners) {
  CardAndService card;
  ASSERT_TRUE(card.ok());
  Bytes data = tt::RandomBytes(kBlock + 3, 35);
  tt::WriteBytes(card.CardDir() + "/d.bin", data);
  std::string dir = card.HostDir();
  std::string victim = dir + "/victim";
  std::string elsewhere = dir + "/elsewhere";
  ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0755));
  const uid_t kDirOwner = 65533, kStranger = 65534;
  const struct {
    const char* what;
    mode_t dirMode;
    uid_t linkOwner;
    bool throughDirectory;  // the link stands for a directory on the way
    bool followed;
  } cases[] = {
      {"stranger's link in a sticky directory", 01777, kStranger, false, false},
      {"stranger's link to a directory on the way", 01777, kStranger, true, false},
      {"directory owner's link", 01777, kDirOwner, false, false},
      {"caller's link", 01777, 0, false, true},
      {"stranger's link, directory not sticky", 0777, kStranger, false, false},
      {"stranger's link, sticky but not writable by all", 01775, kStranger, false, false},
      {"owner's link in a directory no one else may write", 0755, kDirOwner, false, false},
      {"owner's link to a directory on the way", 0755, kDirOwner, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string shared = dir + "/shared" + std::to_string(n++);
    ASSERT_EQ(0, mkdir(shared.c_str(), 0700));
    ASSERT_EQ(0, chmod(shared.c_str(), c.dirMode));
    ASSERT_EQ(0, chown(shared.c_str(), kDirOwner, kDirOwner));
    std::string link = shared + "/link";
    std::string written = c.throughDirectory ? elsewhere + "/x" : victim;
    kt::WriteFile(written, "precious");
    ASSERT_EQ(0, symlink(c.throughDirectory ? elsewhere.c_str() : victim.c_str(), link.c_str()));
    ASSERT_EQ(0, lchown(link.c_str(), c.linkOwner, c.linkOwner));
    std::string local = c.throughDirectory ? link + "/x" : link;
    card.ClearEvents();
    if (c.followed) {
      EXPECT_EQ(0, Get(local, "d.bin"));
      EXPECT_EQ(data, tt::ReadBytes(written));
      continue;
    }
    EXPECT_EQ(0x21A, Get(local, "d.bin"));
    EXPECT_TRUE(card.Events("in").empty());
    kt::RunResult r = kt::Run({kt::BinPath("kelctl"), "fetch", "d.bin", local}, 30000);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("kelctl: error 0x21a: Failed to open file: symbolic link " + link + " (owner " +
                  std::to_string(c.linkOwner) +
                  ") is not followed: it belongs to neither this user nor root\n",
              r.err);
    EXPECT_EQ("precious", kt::ReadFile(written));
  }
}

// A local name no fetch can write to, or a file no put can read, fails with
// 0x21A before the card is asked anything.
TEST(CardFiles, LocalMistakesNeverReachTheCard) {
  CardAndService card;
  ASSERT_TRUE(card.ok());
  tt::WriteBytes(card.CardDir() + "/keep.bin", tt::RandomBytes(100, 31));
  std::string dir = card.HostDir();
  const std::string gets[] = {dir, "", dir + "/no-such-dir/x.bin", dir + "/new/"};
  for (const std::string& local : gets) {
    SCOPED_TRACE("get to '" + local + "'");
    EXPECT_EQ(0x21A, Get(local, "keep.bin"));
  }
  const std::string puts[] = {dir, dir + "/missing.bin", "/dev/null"};
  for (const std::string& local : puts) {
    SCOPED_TRACE("put of '" + local + "'");
    EXPECT_EQ(0x21A, Put(local, "keep.bin"));
  }
  EXPECT_TRUE(card.Events("in").empty());
  EXPECT_EQ(100u, tt::ReadBytes(card.CardDir() + "/keep.bin").size());
}

// ---------------------------------------------------------------------------
// kelctl as a user runs it.

class Kelctl : public ::testing::Test {
 protected:
  kt::RunResult Run(const std::vector<std::string>& args, int timeoutMs = 30000) {
    std::vector<std::string> argv = {kt::BinPath("kelctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    return kt::Run(argv, timeoutMs);
  }
};

TEST_F(Kelctl, PutAndFetchCopyFilesBothWays) {
  CardAndService card;
  ASSERT_TRUE(card.ok());
  Bytes data = tt::RandomBytes(3 * kBlock + 5, 14);
  std::string local = card.HostDir() + "/mine.bin";
  tt::WriteBytes(local, data);

  kt::RunResult put = Run({"-q", "put", local, "card.bin"});
  EXPECT_EQ(0, put.status) << put.err;
  EXPECT_EQ("", put.err);  // not a terminal: no progress line; -q: no summary
  EXPECT_EQ(data, tt::ReadBytes(card.CardDir() + "/card.bin"));

  std::string back = card.HostDir() + "/back.bin";
  kt::RunResult fetch = Run({"fetch", "card.bin", back});
  EXPECT_EQ(0, fetch.status) << fetch.err;
  EXPECT_EQ(data, tt::ReadBytes(back));
  EXPECT_EQ("", fetch.out);
  std::string summary = "kelctl: fetch card.bin to " + back + ": " +
                        std::to_string(data.size()) + " bytes in ";
  EXPECT_EQ(0u, fetch.err.find(summary)) << fetch.err;
  EXPECT_NE(std::string::npos, fetch.err.find(" KiB/s)\n")) << fetch.err;
}

// A fetch killed half-way leaves the earlier file as it was and nothing
// beside it, whether it could clean up (SIGTERM) or not (SIGKILL).
TEST_F(Kelctl, KilledFetchLeavesNothingBehind) {
  CardAndService card({"--tftp-delay-ms", "40"});
  ASSERT_TRUE(card.ok());
  tt::WriteBytes(card.CardDir() + "/long.bin", tt::RandomBytes(200 * kBlock, 32));
  std::string local = card.HostDir() + "/long.bin";
  kt::WriteFile(local, "the earlier copy");
  for (int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    card.ClearEvents();
    pid_t pid = kt::Spawn({kt::BinPath("kelctl"), "fetch", "long.bin", local});
    ASSERT_TRUE(kt::WaitFor([&] { return Blocks(card.Events("in"), "ACK").size() >= 5; }, 15000));
    kill(pid, signal);
    int status = 0;
    EXPECT_TRUE(kt::WaitExit(pid, 10000, &status));
    EXPECT_EQ(128 + signal, status);
    EXPECT_EQ("the earlier copy", kt::ReadFile(local));
    EXPECT_EQ("long.bin\n", kt::Run({"ls", "-A", card.HostDir()}).out);
  }
}

// --timeout ends a transfer still running at the deadline the same way:
// exit 1 with the reason, the earlier file as it was, nothing beside it.
TEST_F(Kelctl, FetchPastItsTimeoutLeavesNothingBehind) {
  CardAndService card({"--tftp-delay-ms", "40"});
  ASSERT_TRUE(card.ok());
  tt::WriteBytes(card.CardDir() + "/long.bin", tt::RandomBytes(200 * kBlock, 33));
  std::string local = card.HostDir() + "/long.bin";
  kt::WriteFile(local, "the earlier copy");
  long long start = kt::NowMs();
  kt::RunResult r = Run({"--timeout", "2", "fetch", "long.bin", local});
  long long took = kt::NowMs() - start;
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("kelctl: timed out after 2 s\n", r.err);
  EXPECT_GE(took, 2000);
  EXPECT_LT(took, 4000);
  EXPECT_FALSE(Blocks(card.Events("in"), "ACK").empty()) << "the transfer had begun";
  EXPECT_EQ("the earlier copy", kt::ReadFile(local));
  EXPECT_EQ("long.bin\n", kt::Run({"ls", "-A", card.HostDir()}).out);
}

TEST_F(Kelctl, FailuresAndUsage) {
  CardAndService card;
  ASSERT_TRUE(card.ok());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  std::string local = card.HostDir() + "/x.bin";
  const Case cases[] = {
      {{"fetch", "nothing.bin", local}, 2,
       "kelctl: error 0x215: TFTP read error encountered: the card says: File not found (TFTP "
       "error 1)\n"},
      {{"put", card.HostDir() + "/nothing.bin", "x"}, 1,
       "kelctl: error 0x21a: Failed to open file: " + card.HostDir() +
           "/nothing.bin: No such file or directory\n"},
      {{"put", card.HostDir(), "x"}, 1,
       "kelctl: error 0x21a: Failed to open file: " + card.HostDir() + ": Is a directory\n"},
      {{"fetch", "x", card.HostDir()}, 1,
       "kelctl: error 0x21a: Failed to open file: " + card.HostDir() + ": Is a directory\n"},
      {{"fetch", "x", card.HostDir() + "/none/x"}, 1,
       "kelctl: error 0x21a: Failed to open file: " + card.HostDir() +
           "/none/x: No such file or directory\n"},
      {{"put", "one"}, 64, "kelctl: usage: put LOCAL REMOTE\nTry 'kelctl --help'.\n"},
      {{"fetch", "a", "b", "c"}, 64, "kelctl: usage: fetch REMOTE LOCAL\nTry 'kelctl --help'.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + std::to_string(c.args.size()));
    kt::RunResult r = Run(c.args);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ("", r.out);
  }
  EXPECT_FALSE(kt::FileExists(local));
}

// kelctl with its standard output and error on a pseudo-terminal.
static int RunOnTerminal(const std::vector<std::string>& args, std::string* seen) {
  std::vector<std::string> argv = {kt::BinPath("kelctl")};
  argv.insert(argv.end(), args.begin(), args.end());
  return kt::RunOnTerminal(argv, seen);
}

// On a terminal, a transfer that takes more than two seconds shows the
// bytes done and the rate, then clears the line for the summary; a quick one
// shows only the summary.
TEST_F(Kelctl, ProgressLineOnATerminalForSlowTransfers) {
  CardAndService card({"--tftp-delay-ms", "40"});
  ASSERT_TRUE(card.ok());
  std::string quick = card.HostDir() + "/quick.bin";
  tt::WriteBytes(quick, tt::RandomBytes(100, 15));
  std::string seen;
  EXPECT_EQ(0, RunOnTerminal({"-q", "put", quick, "quick.bin"}, &seen));
  EXPECT_EQ("", seen);

  std::string slow = card.HostDir() + "/slow.bin";
  tt::WriteBytes(slow, tt::RandomBytes(80 * kBlock, 15));
  seen.clear();
  EXPECT_EQ(0, RunOnTerminal({"put", slow, "slow.bin"}, &seen));
  ASSERT_GE(seen.size(), 2u);
  std::string total = std::to_string(80 * kBlock);
  EXPECT_EQ(0u, seen.find("\rput " + slow + ": ")) << seen;
  EXPECT_NE(std::string::npos, seen.find(" of " + total + " bytes, ")) << seen;
  EXPECT_NE(std::string::npos, seen.find(" KiB/s")) << seen;
  // The line is cleared and the summary follows (the terminal adds \r).
  EXPECT_NE(std::string::npos, seen.find("\r\033[Kkelctl: put " + slow + " to slow.bin: " +
                                          total + " bytes in ")) << seen;

  // A fetch cannot tell its bytes before the end: the wait is shown.
  seen.clear();
  EXPECT_EQ(0, RunOnTerminal({"-q", "fetch", "slow.bin", card.HostDir() + "/back.bin"}, &seen));
  EXPECT_EQ(0u, seen.find("\rfetch slow.bin: waiting, 2 s")) << seen;
  EXPECT_EQ("\r\033[K", seen.substr(seen.size() - 4)) << seen;
}
