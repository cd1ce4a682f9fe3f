// The TFTP exchange and the file commands against a stand-in service on the
// local socket: what the relay would hide (the client's own msgIDs, the
// exact request bytes) and answers no well-behaved card gives.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "stdout_capture.h"
#include "kel_client_connection.h"
#include "proc_util.h"
#include "tftp_test_util.h"
#include "zova_ftp.h"

using tt::Answer;
using tt::Bytes;
using tt::FakeCard;
using tt::FakeService;

namespace {

const int kBlock = 2048;

// TFTP packet carried by an SPCMP request.
Bytes Packet(const Bytes& request) { return Bytes(request.begin() + 4, request.end() - 1); }
unsigned Op(const Bytes& request) { return tt::U16(request.data() + 4); }
unsigned Block(const Bytes& request) { return tt::U16(request.data() + 6); }

Answer Tftp(const Bytes& request, const Bytes& packet, uint8_t type = 0x70) {
  return tt::Message(tt::Spcmp(type, request[3], packet));
}

std::string Scratch(const std::string& name) { return "/run/" + name; }

std::string WriteRandomFile(const std::string& name, size_t size, unsigned seed) {
  std::string path = Scratch(name);
  tt::WriteBytes(path, tt::RandomBytes(size, seed));
  return path;
}

// Block numbers of the DATA packets a client sent, in order.
std::vector<unsigned> DataBlocks(const std::vector<tt::Seen>& seen) {
  std::vector<unsigned> blocks;
  for (const auto& s : seen)
    if (Op(s.request) == TFTP_OP_DATA) blocks.push_back(Block(s.request));
  return blocks;
}

std::vector<unsigned> Range(unsigned from, unsigned to) {
  std::vector<unsigned> v;
  for (unsigned b = from; b <= to; ++b) v.push_back(b);
  return v;
}

class Connected : public ::testing::Test {
 protected:
  void Connect() { ASSERT_EQ(0, connection.Connect(0)); }
  KelClientConnection connection;
};

}  // namespace

TEST_F(Connected, WriteRequestIsTheRfcPacketLittleEndianInsideType7) {
  FakeCard card;
  FakeService service([&](int c, const Bytes& r) { return card(c, r); });
  ASSERT_TRUE(service.ok());
  Connect();
  EXPECT_EQ(0, tftpWriteFileRequest(&connection, (char*)"fw.bin", 0x2A));

  auto seen = service.Requests();
  ASSERT_EQ(1u, seen.size());
  const Bytes wrq = {2, 0, 'f', 'w', '.', 'b', 'i', 'n', 0, 'o', 'c', 't', 'e', 't', 0};
  const Bytes& msg = seen[0].request;
  ASSERT_EQ(20u, msg.size());
  EXPECT_EQ((Bytes{0x70, 0x14, 0x00, 0x2A}), Bytes(msg.begin(), msg.begin() + 4));
  EXPECT_EQ(wrq, Packet(msg));
  EXPECT_EQ(tt::Spcmp(0x70, 0x2A, wrq), msg);  // checksum included
}

// Answers to a write request: the status, how many times the request goes
// out (3 retries: at most four), and the trace line that tells why.
TEST_F(Connected, WriteRequestOutcomes) {
  using Answers = std::vector<Answer>;
  struct Case {
    const char* what;
    std::function<Answers(const Bytes&, int)> answer;  // request, attempt (0..)
    int status;
    size_t sends;
    const char* logged;
  };
  const Case cases[] = {
      {"ACK of block 0", [](const Bytes& r, int) { return Answers{Tftp(r, tt::TftpAck(0))}; },
       0, 1, ""},
      {"ACK of block 1", [](const Bytes& r, int) { return Answers{Tftp(r, tt::TftpAck(1))}; },
       0x214, 1, "TFTP write file request error\n"},
      {"ERROR packet", [](const Bytes& r, int) { return Answers{Tftp(r, {5, 0, 2, 0, 'x', 0})}; },
       0x214, 1, "TFTP write file request error\n"},
      {"packet type 8", [](const Bytes& r, int) { return Answers{Tftp(r, tt::TftpAck(0), 0x80)}; },
       0x20C, 4, "Invalid message type, got 0x08, expected 0x07\n"},
      {"another msgID",
       [](const Bytes& r, int) { return Answers{tt::Message(tt::Spcmp(0x70, r[3] + 1, tt::TftpAck(0)))}; },
       0x20B, 4, "Invalid message ID, got 8, expected 7\n"},
      {"5-byte reply", [](const Bytes& r, int) { return Answers{Tftp(r, {})}; },
       0x20D, 4, "Invalid response message received from ZOVA\n"},
      {"card resetting (-10)", [](const Bytes&, int) { return Answers{tt::StatusReply(-10)}; },
       0x209, 4, "Unable to read from ZOVA, rc = -10\n"},
      {"type 8, then right",
       [](const Bytes& r, int n) { return Answers{Tftp(r, tt::TftpAck(0), n == 0 ? 0x80 : 0x70)}; },
       0, 2, "Invalid message type, got 0x08, expected 0x07\n"},
  };
  const std::string prefix = "ERROR: [      VidozeFtp] File: kel_vidoze/src/zova_ftp.cpp, Line ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int attempt = 0;
    FakeService service([&](int, const Bytes& r) { return c.answer(r, attempt++); });
    ASSERT_TRUE(service.ok());
    KelClientConnection conn;
    ASSERT_EQ(0, conn.Connect(0));
    std::string log;
    {
      TraceAllOn trace;
      StdoutCapture out;
      EXPECT_EQ(c.status, tftpWriteFileRequest(&conn, (char*)"fw.bin", 7));
      log = out.Take();
    }
    auto seen = service.Requests();
    EXPECT_EQ(c.sends, seen.size());
    for (const auto& s : seen) EXPECT_EQ(seen[0].request, s.request);  // the same message each time
    if (*c.logged == '\0') {
      EXPECT_EQ("", log);
    } else {
      EXPECT_NE(std::string::npos, log.find(prefix)) << log;
      EXPECT_NE(std::string::npos, log.find(c.logged)) << log;
    }
  }
}

TEST_F(Connected, OverlongRequestIsRefusedBeforeAnythingIsSent) {
  FakeCard card;
  FakeService service([&](int c, const Bytes& r) { return card(c, r); });
  ASSERT_TRUE(service.ok());
  Connect();
  Bytes packet(2053, 'a'), reply(TFTP_MAX_PACKET);
  unsigned room = TFTP_MAX_PACKET;
  EXPECT_EQ(0x200, tftpSpcmpSerialTransaction(&connection, packet.data(), 2053, reply.data(),
                                              &room, 1, 3));
  std::string name2044(2044, 'n');  // + 9 = 2053 bytes
  EXPECT_EQ(0x200, tftpWriteFileRequest(&connection, &name2044[0], 1));
  FILE* f = tmpfile();
  int count = -1;
  EXPECT_EQ(0x200, tftpReadFileRequest(&connection, &name2044[0], f, &count, 1));
  fclose(f);
  EXPECT_TRUE(service.Requests().empty());

  // One byte less fits: a 2052-byte packet in a 2057-byte message.
  std::string name2043(2043, 'n');
  tftpWriteFileRequest(&connection, &name2043[0], 1);
  auto seen = service.Requests();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(2057u, seen[0].request.size());
}

TEST_F(Connected, ReplyLargerThanTheCallersRoomIsRefused) {
  FakeService service([](int, const Bytes& r) { return std::vector<Answer>{Tftp(r, tt::TftpAck(0))}; });
  ASSERT_TRUE(service.ok());
  Connect();
  Bytes ack = tt::TftpAck(9), reply(8, 0xEE);
  unsigned room = 3;
  EXPECT_EQ(0x20E, tftpSpcmpSerialTransaction(&connection, ack.data(), 4, reply.data(), &room, 1, 0));
  EXPECT_EQ(Bytes(8, 0xEE), reply);  // nothing copied
  room = 4;
  EXPECT_EQ(0, tftpSpcmpSerialTransaction(&connection, ack.data(), 4, reply.data(), &room, 1, 0));
  EXPECT_EQ(4u, room);
  EXPECT_EQ(tt::TftpAck(0), Bytes(reply.begin(), reply.begin() + 4));
}

TEST_F(Connected, InvalidParameters) {
  Bytes buf(16);
  unsigned room = 16;
  int count = 0;
  FILE* f = tmpfile();
  EXPECT_EQ(0x202, tftpSpcmpSerialTransaction(nullptr, buf.data(), 4, buf.data(), &room, 0, 0));
  EXPECT_EQ(0x202, tftpSpcmpSerialTransaction(&connection, buf.data(), 0, buf.data(), &room, 0, 0));
  EXPECT_EQ(0x202, tftpSpcmpSerialTransaction(&connection, buf.data(), 4, buf.data(), nullptr, 0, 0));
  EXPECT_EQ(0x202, tftpWriteFileRequest(&connection, nullptr, 0));
  EXPECT_EQ(0x202, tftpReadFileRequest(&connection, (char*)"x", nullptr, &count, 0));
  EXPECT_EQ(0x202, tftpWriteTransfer(&connection, f, nullptr, 0));
  EXPECT_EQ(0x202, tftpReadTransfer(nullptr, f, &count, 0));
  EXPECT_EQ(0x202, zovaSpcmpPutFile(3, nullptr, (char*)"x"));
  EXPECT_EQ(0x202, zovaSpcmpGetFile(3, (char*)"/run/x", nullptr));
  fclose(f);
}

TEST_F(Connected, ReadRequestWritesBlockOneAndCountsIt) {
  Bytes data = tt::RandomBytes(100, 5);
  unsigned firstBlock = 1;
  FakeService service([&](int, const Bytes& r) {
    return std::vector<Answer>{Tftp(r, tt::TftpData(firstBlock, data))};
  });
  ASSERT_TRUE(service.ok());
  Connect();
  FILE* f = tmpfile();
  int count = -1;
  EXPECT_EQ(0, tftpReadFileRequest(&connection, (char*)"fw.bin", f, &count, 3));
  EXPECT_EQ(100, count);
  rewind(f);
  Bytes got(200);
  got.resize(fread(got.data(), 1, got.size(), f));
  EXPECT_EQ(data, got);
  EXPECT_EQ(1, Op(service.Requests()[0].request));  // RRQ

  firstBlock = 2;
  EXPECT_EQ(0x215, tftpReadFileRequest(&connection, (char*)"fw.bin", f, &count, 3));
  EXPECT_EQ(0, count);
  fclose(f);
}

// Each put takes the next ID of its own counter, used by every packet of
// that put; a put that fails early uses one up too. Gets count apart.
TEST(TransactionIds, ConsecutiveCommandsCountUpAndWrap) {
  FakeCard card;
  FakeService service([&](int c, const Bytes& r) { return card(c, r); });
  ASSERT_TRUE(service.ok());
  std::string local = WriteRandomFile("ids.bin", 3000, 1);
  ASSERT_EQ(0, zovaSpcmpPutFile(3, &local[0], (char*)"a"));
  ASSERT_EQ(0, zovaSpcmpPutFile(3, &local[0], (char*)"b"));
  EXPECT_EQ(0x21A, zovaSpcmpPutFile(3, (char*)"/run/missing", (char*)"c"));
  for (int i = 0; i < 254; ++i) ASSERT_EQ(0, zovaSpcmpPutFile(3, &local[0], (char*)"d"));

  std::map<int, std::vector<uint8_t>> idsByClient;
  for (const auto& s : service.Requests()) idsByClient[s.client].push_back(s.request[3]);
  ASSERT_EQ(256u, idsByClient.size());
  for (const auto& [client, ids] : idsByClient) {
    ASSERT_EQ(3u, ids.size());  // WRQ and two blocks
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(ids[0], ids[2]);
  }
  EXPECT_EQ(0, idsByClient[1][0]);
  EXPECT_EQ(1, idsByClient[2][0]);
  EXPECT_EQ(3, idsByClient[3][0]);    // the failed put used 2
  EXPECT_EQ(255, idsByClient[255][0]);
  EXPECT_EQ(0, idsByClient[256][0]);  // the 257th put

  // The get counter starts on its own.
  std::string fetched = Scratch("ids.out");
  zovaSpcmpGetFile(3, &fetched[0], (char*)"a");
  EXPECT_EQ(0, service.Requests().back().request[3]);
}

// A card that lost blocks acknowledges an earlier one; the host sends the
// rest again from its queue. This card answers every block it gets a second
// time twice, which the host must swallow rather than take for the answer
// to its next block.
class BehindCard {
 public:
  BehindCard(unsigned at, unsigned behind) : m_at(at), m_behind(behind) {}
  std::vector<Answer> operator()(int c, const Bytes& r) {
    if (Op(r) != TFTP_OP_DATA) return m_card(c, r);
    // A host that took a stale answer for a fresh one would go round for ever.
    if (++m_dataPackets > 100) return {Tftp(r, {5, 0, 0, 0, 'l', 'o', 'o', 'p', 0})};
    unsigned block = Block(r);
    bool again = !m_seen.insert(block).second;
    std::vector<Answer> answers = m_card(c, r);
    if (block == m_at && !again) return {Tftp(r, tt::TftpAck(block - m_behind))};
    if (again) answers.push_back(answers[0]);
    return answers;
  }

 private:
  FakeCard m_card;
  std::set<unsigned> m_seen;
  unsigned m_at, m_behind;
  int m_dataPackets = 0;
};

TEST(WriteTransfer, BlocksAcknowledgedBehindGoAgainFromTheQueue) {
  struct Case {
    unsigned at, behind;
    int status;
    std::vector<unsigned> blocks;
  };
  std::vector<unsigned> nineBehind = Range(1, 10);
  for (unsigned b : Range(2, 12)) nineBehind.push_back(b);
  std::vector<unsigned> twoBehind = {1, 2, 3, 4, 5, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Case cases[] = {
      {5, 2, 0, twoBehind},
      {10, 9, 0, nineBehind},                   // the oldest block still queued
      {11, 10, 0x214, Range(1, 11)},            // one too far: given up
  };
  std::string local = WriteRandomFile("behind.bin", 11 * kBlock + 7, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.behind << " behind at block " << c.at);
    BehindCard card(c.at, c.behind);
    FakeService service([&](int cl, const Bytes& r) { return card(cl, r); });
    ASSERT_TRUE(service.ok());
    long long start = kt::NowMs();
    EXPECT_EQ(c.status, zovaSpcmpPutFile(3, &local[0], (char*)"behind.bin"));
    EXPECT_LT(kt::NowMs() - start, 5000);  // every extra answer was waiting, none awaited
    EXPECT_EQ(c.blocks, DataBlocks(service.Requests()));
  }
}

// A card that keeps sending the last block would keep the host
// acknowledging it for ever; after three copies the file counts as whole.
TEST(ReadTransfer, EndlessCopiesOfTheLastBlockEndTheTransfer) {
  Bytes data = tt::RandomBytes(kBlock + 10, 3);
  FakeService service([&](int, const Bytes& r) {
    unsigned block = Op(r) == TFTP_OP_RRQ ? 1 : std::min(Block(r) + 1, 2u);
    Bytes part(data.begin() + (block - 1) * kBlock,
               block == 1 ? data.begin() + kBlock : data.end());
    return std::vector<Answer>{Tftp(r, tt::TftpData(block, part))};
  });
  ASSERT_TRUE(service.ok());
  std::string local = Scratch("endless.out");
  EXPECT_EQ(0, zovaSpcmpGetFile(3, &local[0], (char*)"endless"));
  EXPECT_EQ(data, tt::ReadBytes(local));
  int acksOfLast = 0;
  for (const auto& s : service.Requests()) acksOfLast += Op(s.request) == TFTP_OP_ACK && Block(s.request) == 2;
  EXPECT_EQ(3, acksOfLast);
}

TEST(FileCommands, StatusOfEachFailure) {
  struct Case {
    const char* what;
    bool service;  // a stand-in service runs
    std::function<std::vector<Answer>(const Bytes&)> answer;
    bool put;
    std::string local;
    int status;
  };
  auto refuse = [](const Bytes& r) { return std::vector<Answer>{Tftp(r, {5, 0, 1, 0, 'n', 'o', 0})}; };
  auto type8 = [](const Bytes& r) { return std::vector<Answer>{Tftp(r, tt::TftpAck(0), 0x80)}; };
  std::string present = WriteRandomFile("present.bin", 10, 4);
  const Case cases[] = {
      {"put, no service", false, refuse, true, present, 0x208},
      {"get, no service", false, refuse, false, "/run/get.out", 0x208},
      {"put, local file missing", true, refuse, true, "/run/none/x", 0x21A},
      {"get, local directory missing", true, refuse, false, "/run/none/x", 0x21A},
      {"put, write request refused", true, refuse, true, present, 0x218},
      {"get, read request refused", true, refuse, false, "/run/get.out", 0x215},
      {"get, request answered with type 8", true, type8, false, "/run/get.out", 0x20C},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<FakeService> service;
    if (c.service) service.reset(new FakeService([&](int, const Bytes& r) { return c.answer(r); }));
    std::string local = c.local;
    int status = c.put ? zovaSpcmpPutFile(3, &local[0], (char*)"r")
                       : zovaSpcmpGetFile(3, &local[0], (char*)"r");
    EXPECT_EQ(c.status, status);
    if (!c.put) {
      EXPECT_FALSE(kt::FileExists(c.local));
      EXPECT_FALSE(kt::FileExists(c.local + ".part"));
    }
  }
}

// Each exchange has buffers of its own, so two threads may transfer at once.
TEST(Concurrency, TwoThreadsPutAtOnce) {
  FakeCard card;
  // A card that takes a moment per answer, so the two transfers overlap.
  FakeService service([&](int c, const Bytes& r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return card(c, r);
  });
  ASSERT_TRUE(service.ok());
  std::string a = WriteRandomFile("a.bin", 40 * kBlock + 1, 10);
  std::string b = WriteRandomFile("b.bin", 40 * kBlock + 2, 11);
  int statusA = -1, statusB = -1;
  std::thread ta([&] { statusA = zovaSpcmpPutFile(3, &a[0], (char*)"a"); });
  std::thread tb([&] { statusB = zovaSpcmpPutFile(3, &b[0], (char*)"b"); });
  ta.join();
  tb.join();
  EXPECT_EQ(0, statusA);
  EXPECT_EQ(0, statusB);
  std::set<Bytes> uploads = {card.Upload(1), card.Upload(2)};
  EXPECT_EQ((std::set<Bytes>{tt::ReadBytes(a), tt::ReadBytes(b)}), uploads);
  // Both ran together: their requests interleave on the service's side.
  auto seen = service.Requests();
  int switches = 0;
  for (size_t i = 1; i < seen.size(); ++i) switches += seen[i].client != seen[i - 1].client;
  EXPECT_GT(switches, 2);
}
