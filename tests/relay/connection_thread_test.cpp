// The client table's pieces, driven directly (no thread running) against a
// real server endpoint and real local clients.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "connection_thread.h"
#include "os_common_svc.h"
#include "pipe_message.h"
#include "proc_util.h"
#include "relay_test_util.h"

namespace {

class ConnectionTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SIGPIPE is ignored so that writing to a client that already closed returns an error instead
    // of ending the test process.
    signal(SIGPIPE, SIG_IGN);
    char name[] = KEL_PIPE_NAME;
    // The pipe and the table both get 64. Index 0 is never handed out, because NextIndex skips it
    // and Place uses 0 for failure, so 63 clients fit.
    ASSERT_EQ(0, m_pipe.Create(name, 64));
    m_table.reset(new CConnectionThread(&m_pipe, 64));
  }
  void TearDown() override {
    // The table is destroyed before the server endpoint it was built on is closed.
    m_table.reset();
    m_pipe.Close();
  }

  // Connects a local client and lets the service accept it (not placed yet).
  OSCommonPipe* Accept(rt::LocalClient* client) {
    if (!client->Connect()) return nullptr;
    // Returns the accepted endpoint, or nullptr if none arrives within 1000 ms.
    return m_pipe.WaitForConnection(1000);
  }

  // Connects, accepts and places a client; returns its connection index.
  unsigned Place(rt::LocalClient* client) {
    OSCommonPipe* endpoint = Accept(client);
    if (endpoint == nullptr) return 0;
    int result = m_table->AddNewClient(endpoint);
    // AddNewClient leaves the connection index in the endpoint's user context, stored as a
    // pointer-sized integer. The index is read before this caller's reference is released.
    unsigned index = static_cast<unsigned>(reinterpret_cast<uintptr_t>(endpoint->GetUserContext()));
    endpoint->Release();
    return result == 0 ? index : 0;
  }

  OSCommonServerPipe m_pipe;
  std::unique_ptr<CConnectionThread> m_table;
};

// Indexes run from 1 to 63 and wrap past 0: NextIndex(5) = 6 and NextIndex(63) = 1. With one
// client placed, the next index is known to be an empty slot.
unsigned NextIndex(unsigned i) { return i + 1 >= 64 ? 1 : i + 1; }

TEST_F(ConnectionTableTest, StatusReplyIsSixteenExactBytes) {
  rt::LocalClient client;
  unsigned index = Place(&client);
  ASSERT_NE(0u, index);
  // The reply is 16 bytes: a 12-byte header and a 4-byte status.
  EXPECT_EQ(16, m_table->SendStatusToClient(index, -10));
  rt::LocalFrame frame;
  ASSERT_TRUE(client.ReadFrame(&frame, 1000));
  rt::Bytes wire = rt::Frame(frame.kind, frame.payload, frame.signature);
  // Bytes 4–7 hold 1, bytes 8–11 hold the payload length 4, and bytes 12–15 hold -10 little-endian
  // as F6 FF FF FF.
  EXPECT_EQ((rt::Bytes{0xA6, 0x15, 0x08, 0x99, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,
                       0xF6, 0xFF, 0xFF, 0xFF}),
            wire);
  // No client sits in the neighbouring slot, so the result is -1.
  EXPECT_EQ(-1, m_table->SendStatusToClient(NextIndex(index), -10));
}

TEST_F(ConnectionTableTest, SendMessageResults) {
  rt::LocalClient client;
  unsigned index = Place(&client);
  ASSERT_NE(0u, index);
  char bytes[3] = {1, 2, 3};
  EXPECT_EQ(3, m_table->SendMessage(index, bytes, 3));
  // A null buffer or a zero length gives -3. An empty slot gives -1.
  EXPECT_EQ(-3, m_table->SendMessage(index, nullptr, 3));
  EXPECT_EQ(-3, m_table->SendMessage(index, bytes, 0));
  EXPECT_EQ(-1, m_table->SendMessage(NextIndex(index), bytes, 3));
}

TEST_F(ConnectionTableTest, OutstandingCountNeverBelowZero) {
  // A decrement at zero leaves zero. Two increments followed by three decrements also end at 0,
  // not at an underflowed count.
  m_table->DecrementOutstandingRequestCount();
  EXPECT_EQ(0u, m_table->GetOutstandingRequestCount());
  m_table->IncrementOutstandingRequestCount();
  m_table->IncrementOutstandingRequestCount();
  for (int i = 0; i < 3; ++i) m_table->DecrementOutstandingRequestCount();
  EXPECT_EQ(0u, m_table->GetOutstandingRequestCount());
  // Each decrement wakes a waiting write thread.
  EXPECT_EQ(1, m_table->WaitForRequestDone(0));
}

TEST_F(ConnectionTableTest, MessageIdsOnlyForActiveSlots) {
  rt::LocalClient client;
  unsigned index = Place(&client);
  ASSERT_NE(0u, index);
  EXPECT_EQ(0, m_table->SetClientMessageID(index, 0xC3));
  EXPECT_EQ(0xC3, m_table->GetClientMessageID(index));
  EXPECT_EQ(-1, m_table->SetClientMessageID(NextIndex(index), 7));
  EXPECT_EQ(0, m_table->GetClientMessageID(NextIndex(index)));
  EXPECT_EQ(1, m_table->IsClientActive(index));
  // 64 lies outside slots 0–63. A null endpoint also reads as inactive.
  EXPECT_EQ(0, m_table->IsClientActive(64u));
  EXPECT_EQ(0, m_table->IsClientActive(static_cast<OSCommonPipe*>(nullptr)));
}

TEST_F(ConnectionTableTest, IndexesRotateAndAFreedOneIsNotReusedAtOnce) {
  rt::LocalClient a, b, c;
  unsigned first = Place(&a);
  ASSERT_NE(0u, first);
  EXPECT_EQ(NextIndex(first), Place(&b));
  // ReceiveMessage hands back an endpoint only when that endpoint has data. RemoveClient takes the
  // endpoint, not the index.
  a.SendRequest(rt::Spcmp(0x50, 1, "x"));  // make a's endpoint readable, then drop it
  OSCommonPipe* endpoint = nullptr;
  char buffer[64];
  ASSERT_GT(m_table->ReceiveMessage(&endpoint, buffer, sizeof buffer, 1000), 0);
  EXPECT_EQ(0, m_table->RemoveClient(endpoint));
  endpoint->Release();
  EXPECT_EQ(0, m_table->IsClientActive(first));
  // The third client gets the index after b's, not a's freed index.
  EXPECT_EQ(NextIndex(NextIndex(first)), Place(&c));
}

TEST_F(ConnectionTableTest, SixtyThreeClientsFitTheSixtyFourthIsRefused) {
  std::vector<std::unique_ptr<rt::LocalClient>> clients;
  for (int i = 0; i < 63; ++i) {
    clients.emplace_back(new rt::LocalClient);
    ASSERT_NE(0u, Place(clients.back().get())) << "client " << i;
  }
  rt::LocalClient extra;
  OSCommonPipe* endpoint = Accept(&extra);
  ASSERT_NE(nullptr, endpoint);
  // The 64th accepted endpoint is refused with -1. The test still releases its own reference.
  EXPECT_EQ(-1, m_table->AddNewClient(endpoint));
  endpoint->Release();
  EXPECT_EQ(-3, m_table->AddNewClient(nullptr));
}

// A client removed while another thread still holds it: the peer sees the
// close at once, and the holder's endpoint stays valid until it lets go.
TEST_F(ConnectionTableTest, RemovedClientOutlivesItsHolder) {
  rt::LocalClient client;
  ASSERT_NE(0u, Place(&client));
  ASSERT_TRUE(client.SendRequest(rt::Spcmp(0x50, 9, "abc")));
  OSCommonPipe* held = nullptr;
  char buffer[64];
  // Spcmp of "abc" gives 8 payload bytes: 4 head bytes, 3 text bytes and 1 checksum byte. With a
  // payload, only the payload is copied out.
  ASSERT_EQ(8, m_table->ReceiveMessage(&held, buffer, sizeof buffer, 1000));
  ASSERT_NE(nullptr, held);
  EXPECT_EQ(0, m_table->RemoveClient(held));
  EXPECT_TRUE(client.WaitClosed(1000));
  // After removal the user context reads null and the slot reads inactive, yet the held endpoint
  // can still be used until Release.
  EXPECT_EQ(nullptr, held->GetUserContext());
  EXPECT_EQ(0, m_table->IsClientActive(held));
  held->Release();
}

TEST_F(ConnectionTableTest, HeaderOnlyFrameReturnsTwelve) {
  rt::LocalClient client;
  ASSERT_NE(0u, Place(&client));
  ASSERT_TRUE(client.SendRaw(rt::Frame(2, {})));
  OSCommonPipe* endpoint = nullptr;
  unsigned char buffer[64];
  // A frame without payload returns its whole 12-byte header. The header is read back at offsets
  // 0, 4 and 8.
  EXPECT_EQ(12, m_table->ReceiveMessage(&endpoint, reinterpret_cast<char*>(buffer), sizeof buffer,
                                        1000));
  ASSERT_NE(nullptr, endpoint);
  endpoint->Release();
  EXPECT_EQ(PIPE_MSG_SIGNATURE, PipeGetU32(buffer));
  EXPECT_EQ(2u, PipeGetU32(buffer + 4));
  EXPECT_EQ(0u, PipeGetU32(buffer + 8));
}

TEST_F(ConnectionTableTest, ReceiveMessageInvalidParameters) {
  OSCommonPipe* endpoint = nullptr;
  char buffer[16];
  EXPECT_EQ(-3, m_table->ReceiveMessage(&endpoint, nullptr, 16, 10));
  EXPECT_EQ(-3, m_table->ReceiveMessage(&endpoint, buffer, 0, 10));
  EXPECT_EQ(-3, m_table->ReceiveMessage(static_cast<OSCommonPipe**>(nullptr), buffer, 16, 10));
  // With no client data within 10 ms the result is -2.
  EXPECT_EQ(-2, m_table->ReceiveMessage(&endpoint, buffer, 16, 10));  // nobody has data
}

// A bad first frame drops that client only, and the same call goes on with
// the next client that has data.
struct BadFrame {
  const char* name;
  rt::Bytes bytes;
};

void PrintTo(const BadFrame& frame, std::ostream* os) { *os << frame.name; }

// Each BadFrame case runs on the table fixture. PrintTo gives gtest the case name for failure
// messages.
class BadFrameTest : public ConnectionTableTest, public ::testing::WithParamInterface<BadFrame> {};

TEST_P(BadFrameTest, DropsThatClientOnly) {
  rt::LocalClient bad, good;
  ASSERT_NE(0u, Place(&bad));
  ASSERT_NE(0u, Place(&good));
  rt::Bytes request = rt::Spcmp(0x50, 0x42, "getniccfg");
  ASSERT_TRUE(bad.SendRaw(GetParam().bytes));
  // Closing the client ends the stream right after the short header, so that header never
  // completes.
  if (GetParam().bytes.size() < 12) bad.Close();  // a short header, then gone
  ASSERT_TRUE(good.SendRequest(request));
  // The buffer holds 16389 bytes. The LongerThanTheBuffer case sends 16390 payload bytes, one more
  // than that.
  const unsigned room = 16389;
  std::vector<char> buffer(room);
  int result = 0;
  OSCommonPipe* endpoint = nullptr;
  // The bad client's turn may come first and yield a result of 0 or below. Up to three calls give
  // the good request its turn. Any endpoint returned with a failed result is released before the
  // next call.
  for (int call = 0; call < 3 && result <= 0; ++call) {
    result = m_table->ReceiveMessage(&endpoint, buffer.data(), room, 300);
    if (result <= 0 && endpoint != nullptr) {
      endpoint->Release();
      endpoint = nullptr;
    }
  }
  ASSERT_EQ(static_cast<int>(request.size()), result);
  EXPECT_EQ(request, rt::Bytes(buffer.begin(), buffer.begin() + result));
  endpoint->Release();
  // A client the test already closed has no descriptor left to watch.
  if (bad.fd() >= 0) {
    EXPECT_TRUE(bad.WaitClosed(1000));
  }
  EXPECT_FALSE(good.WaitClosed(100));
}

// The last argument turns each case's name into its test name.
INSTANTIATE_TEST_SUITE_P(
    Frames, BadFrameTest,
    ::testing::Values(BadFrame{"WrongSignature", rt::Frame(2, rt::Spcmp(0x50, 1, "x"), 0x990815A7u)},
                      BadFrame{"LongerThanTheBuffer", rt::Frame(2, rt::Bytes(16390, 0x41))},
                      BadFrame{"CloseNotice", rt::Frame(0, {})},
                      BadFrame{"ShortHeader", rt::Bytes{0xA6, 0x15, 0x08, 0x99, 0x02}}),
    [](const ::testing::TestParamInfo<BadFrame>& info) { return info.param.name; });

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// No client holds up the others: frames are gathered piecewise, slow and
// deaf clients are dropped, and a client that has left frees its slot.

TEST_F(ConnectionTableTest, AFrameInPiecesIsGatheredWithoutWaitingForTheRest) {
  rt::LocalClient slow;
  ASSERT_NE(0u, Place(&slow));
  rt::Bytes frame = rt::Frame(2, rt::Spcmp(0x50, 3, "getniccfg"));
  // Only 7 bytes are sent, fewer than the 12-byte header.
  ASSERT_TRUE(slow.SendRaw(rt::Bytes(frame.begin(), frame.begin() + 7)));
  OSCommonPipe* endpoint = nullptr;
  char buffer[64];
  long long t0 = kt::NowMs();
  // The call returns -2 well inside its 1000 ms bound. The partial frame is kept, and the call
  // does not block waiting for the rest.
  EXPECT_EQ(-2, m_table->ReceiveMessage(&endpoint, buffer, sizeof buffer, 1000));
  EXPECT_LT(kt::NowMs() - t0, 300) << "waited for the rest of the frame";
  ASSERT_TRUE(slow.SendRaw(rt::Bytes(frame.begin() + 7, frame.end())));
  // The result is the payload of the frame whose first bytes came in the earlier call:
  // frame.size() - 12 bytes.
  ASSERT_EQ(static_cast<int>(frame.size() - 12),
            m_table->ReceiveMessage(&endpoint, buffer, sizeof buffer, 1000));
  ASSERT_NE(nullptr, endpoint);
  endpoint->Release();
  EXPECT_EQ(rt::Spcmp(0x50, 3, "getniccfg"), rt::Bytes(buffer, buffer + frame.size() - 12));
}

TEST_F(ConnectionTableTest, AFrameLeftIncompleteForTheTimeoutDropsItsClient) {
  rt::LocalClient slow, good;
  unsigned index = Place(&slow);
  ASSERT_NE(0u, Place(&good));
  // Only 3 bytes of a header are sent.
  ASSERT_TRUE(slow.SendRaw(rt::Bytes{0xA6, 0x15, 0x08}));
  OSCommonPipe* endpoint = nullptr;
  char buffer[64];
  EXPECT_EQ(-2, m_table->ReceiveMessage(&endpoint, buffer, sizeof buffer, 300));
  // The pause outlasts the 300 ms, so the second call finds the partial frame stale.
  usleep(400 * 1000);
  EXPECT_EQ(-2, m_table->ReceiveMessage(&endpoint, buffer, sizeof buffer, 300));
  EXPECT_EQ(0, m_table->IsClientActive(index));
  EXPECT_TRUE(slow.WaitClosed(1000));
  EXPECT_FALSE(good.WaitClosed(100));
}

TEST_F(ConnectionTableTest, AClientThatTakesNothingIsDroppedAfterASecond) {
  rt::LocalClient deaf;
  unsigned index = Place(&deaf);
  ASSERT_NE(0u, index);
  // Up to 100 messages of 64 KiB each fill the socket buffers of a client that reads nothing. Once
  // a send fails with -2, the slot is already cleared, well within 3000 ms.
  std::vector<char> big(1 << 16, 'x');
  int result = 0;
  long long t0 = kt::NowMs();
  for (int i = 0; i < 100 && result >= 0; ++i) result = m_table->SendMessage(index, big.data(), big.size());
  EXPECT_EQ(-2, result);
  EXPECT_LT(kt::NowMs() - t0, 3000);
  EXPECT_EQ(0, m_table->IsClientActive(index));
}

// Gone altogether, or only its sending side shut with nothing or a close
// notice left: the slot is free at once. A request left before the end is
// the reader's to take.
TEST_F(ConnectionTableTest, AClientThatHasLeftFreesItsSlot) {
  struct Case {
    const char* name;
    rt::Bytes last;
    bool halfClose;
    bool freed;
  } cases[] = {
      {"closed", {}, false, true},
      {"close notice, then closed", rt::Frame(0, {}), false, true},
      {"request, then closed", rt::Frame(2, rt::Spcmp(0x50, 1, "x")), false, true},
      {"sending side shut", {}, true, true},
      {"close notice, sending side shut", rt::Frame(0, {}), true, true},
      {"request, sending side shut", rt::Frame(2, rt::Spcmp(0x50, 1, "x")), true, false},
  };
  // Each case uses a fresh client in the next index.
  for (const Case& c : cases) {
    rt::LocalClient client;
    unsigned index = Place(&client);
    ASSERT_NE(0u, index) << c.name;
    if (!c.last.empty()) {
      ASSERT_TRUE(client.SendRaw(c.last));
    }
    // Shutting down SHUT_WR ends only the client's sending side. It can still receive.
    if (c.halfClose)
      shutdown(client.fd(), SHUT_WR);
    else
      client.Close();
    // A fully closed client's slot is freed even with a request unread. A half-closed one keeps
    // its slot while a request is still waiting.
    m_table->FreeClosedClients();
    EXPECT_EQ(c.freed ? 0 : 1, m_table->IsClientActive(index)) << c.name;
    if (!c.freed) {
      OSCommonPipe* endpoint = nullptr;
      char buffer[64];
      EXPECT_GT(m_table->ReceiveMessage(&endpoint, buffer, sizeof buffer, 1000), 0) << c.name;
      if (endpoint != nullptr) endpoint->Release();
      // This second call reaches the end of the stream, and that is what frees the slot.
      m_table->ReceiveMessage(&endpoint, buffer, sizeof buffer, 1000);  // the end of the stream
      EXPECT_EQ(0, m_table->IsClientActive(index)) << c.name;
    }
  }
}

}  // namespace
