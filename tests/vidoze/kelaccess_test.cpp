// The local service client against a fake service on the real socket path
// (each case in its own namespaces): frames on the wire, status replies,
// size limits and the connection retries.
#include <gtest/gtest.h>

#include "kel_client_connection.h"
#include "proc_util.h"
#include "vidoze_test_util.h"

namespace {

using vt::Bytes;

const Bytes kMessage = {0x50, 0x08, 0x00, 0x01, 0x61, 0x62, 0x63, 0x81};

TEST(KelAccess, WriteSendsOneFrameAndCloseSendsTheNotice) {
  vt::FakeService service;
  // The handler returns nothing, so the service sends no reply.
  ASSERT_TRUE(service.Start([](const Bytes&) { return Bytes(); }));
  KelClientConnection* c = nullptr;
  ASSERT_EQ(0, KelClientConnect(&c, 0));
  EXPECT_EQ(8, KelClientWrite(c, (char*)kMessage.data(), (unsigned)kMessage.size()));
  EXPECT_EQ(0, KelClientClose(c));
  // Streams is read only after the notice has been counted, so the whole stream has arrived.
  ASSERT_TRUE(kt::WaitFor([&] { return service.CloseNotices() == 1; }, 2000));
  // The first four bytes match the notice; then come a 32-bit field of 2 and the 32-bit length 8,
  // little-endian.
  Bytes expected = {0xA6, 0x15, 0x08, 0x99, 0x02, 0, 0, 0, 0x08, 0, 0, 0};
  expected.insert(expected.end(), kMessage.begin(), kMessage.end());
  Bytes notice = {0xA6, 0x15, 0x08, 0x99, 0, 0, 0, 0, 0, 0, 0, 0};
  expected.insert(expected.end(), notice.begin(), notice.end());
  ASSERT_EQ(1u, service.Streams().size());
  EXPECT_EQ(expected, service.Streams()[0]) << "20 bytes of request, then the 12-byte notice";
}

// room is the buffer size passed to KelClientRead; result is its expected return.
struct ReadCase {
  const char* what;
  Bytes reply;
  unsigned room;
  int result;
  const char* log;  // a line the client logs, or ""
};

TEST(KelAccess, ReadResults) {
  // This response is bigger than the room of 100 that its cases give.
  Bytes response200 = vt::Response(6, 1, 0, Bytes(191, 'a'));
  Bytes badSignature = vt::Frame(2, kMessage);
  badSignature[0] = 0xA7;
  Bytes cutStatus = vt::StatusReply(-10);
  // Dropping the last byte leaves the status reply one byte short of a full value.
  cutStatus.pop_back();
  // The oversized case appears twice to check two parts of the same log output.
  const ReadCase cases[] = {
      {"a response", vt::Frame(2, kMessage), 100, 8, ""},
      {"a response that just fits", vt::Frame(2, kMessage), 8, 8, ""},
      {"reset in progress", vt::StatusReply(-10), 100, -10, ""},
      {"response larger than the buffer", vt::Frame(2, response200), 100, 0,
       "[   KelAccessApi] File: kel_messagehandler/src/kelaccess.cpp, Line "},
      {"response larger than the buffer", vt::Frame(2, response200), 100, 0,
       " - kelacess user buffer not large enough to hold message from server!\n"},
      {"wrong signature", badSignature, 100, 0,
       " - Invalid kelacess message signature from server!\n"},
      {"status cut short", cutStatus, 100, 0, " - Failed to read status from server!!\n"},
      {"another kind", vt::Frame(7, {}), 100, 12, ""},
      {"a short header, then nothing", Bytes{0xA6, 0x15}, 100, -2, ""},
  };
  for (const ReadCase& c : cases) {
    vt::FakeService service;
    Bytes reply = c.reply;
    ASSERT_TRUE(service.Start([reply](const Bytes&) { return reply; }));
    KelClientConnection* conn = nullptr;
    ASSERT_EQ(0, KelClientConnect(&conn, 0));
    ASSERT_EQ(8, KelClientWrite(conn, (char*)kMessage.data(), 8));
    char buffer[300] = {0};
    TraceAllOn trace;
    StdoutCapture out;
    // 500 is the read time-out passed through to the client.
    EXPECT_EQ(c.result, KelClientRead(conn, buffer, c.room, 500)) << c.what;
    // find("") matches at 0, so a case with an empty log string accepts any output.
    EXPECT_NE(std::string::npos, out.Text().find(c.log)) << c.what << ": " << out.Text();
    if (c.result == 8) {
      EXPECT_EQ(0, memcmp(buffer, kMessage.data(), 8)) << c.what;
    }
    KelClientClose(conn);
  }
}

TEST(KelAccess, NullConnectionAndArguments) {
  char b[4];
  // Each entry point returns -3 for a null connection.
  EXPECT_EQ(-3, KelClientConnect(nullptr, 0));
  EXPECT_EQ(-3, KelClientRead(nullptr, b, 4, 0));
  EXPECT_EQ(-3, KelClientWrite(nullptr, b, 4));
  EXPECT_EQ(-3, KelClientClose(nullptr));

  // A connection that never connected reads and writes 0 bytes, and Close reports -1.
  KelClientConnection unconnected;
  EXPECT_EQ(0, unconnected.Read(b, 4, 0));
  EXPECT_EQ(0, unconnected.Write(b, 4));
  EXPECT_EQ(-1, unconnected.Close());
}

TEST(KelAccess, ConnectWithoutService) {
  KelClientConnection* c = nullptr;
  long long start = kt::NowMs();
  EXPECT_EQ(-1, KelClientConnect(&c, 0)) << "one attempt, the endpoint's failure";
  EXPECT_LT(kt::NowMs() - start, 500);
  // Close still returns -1 because the connect failed.
  ASSERT_NE(nullptr, c) << "the object exists even when connecting failed";
  EXPECT_EQ(-1, KelClientClose(c));

  // A positive time-out tries at once and then once a second: 3000 gives
  // four attempts and -2 after about three seconds.
  KelClientConnection conn;
  start = kt::NowMs();
  EXPECT_EQ(-2, conn.Connect(3000));
  long long elapsed = kt::NowMs() - start;
  // The bounds leave slack for scheduling around the three one-second waits.
  EXPECT_GE(elapsed, 2900);
  EXPECT_LT(elapsed, 4500);
}

TEST(KelAccess, ConnectWaitsForAServiceThatComesLate) {
  vt::FakeService service;
  std::thread late([&] {
    // The service appears after about 1.5 s, so Connect(5000) succeeds on one of its later
    // once-a-second attempts.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    service.Start([](const Bytes&) { return Bytes(); });
  });
  KelClientConnection conn;
  EXPECT_EQ(0, conn.Connect(5000));
  late.join();
  EXPECT_EQ(0, conn.Close());
}

}  // namespace
