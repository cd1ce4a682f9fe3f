// MD5 against RFC 1321, the CHAP login byte for byte against a scripted
// card on a real socket, and the transport probe.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>

#include "csocket.h"
#include "md5.h"
#include "net_test_util.h"
#include "proc_util.h"
#include "spcmpTcpChap.h"
#include "vidoze.h"

namespace {

using nt::Bytes;

// Two lowercase digits per byte, high nibble first: 0x9C becomes "9c".
std::string Hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 0xF];
  }
  return out;
}

// Feeds the text to MD5Update in pieces of `piece` bytes, the last one shorter: 80 digits in
// pieces of 63 go in as 63 and 17; an empty text skips the loop and hashes nothing.
std::string Md5Hex(const std::string& text, size_t piece) {
  MD5_CTX context;
  MD5Init(&context);
  for (size_t at = 0; at < text.size(); at += piece) {
    MD5Update(&context, text.data() + at, (unsigned)std::min(piece, text.size() - at));
  }
  MD5Final(&context);
  return Hex(context.digest, MD5_DIGEST_SIZE);
}

TEST(Md5, Rfc1321TestSuite) {
  const struct {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "0",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    // Whole, and fed in pieces that cross the 64-byte blocks unevenly.
    for (size_t piece : {(size_t)1000, (size_t)1, (size_t)7, (size_t)63}) {
      EXPECT_EQ(c.digest, Md5Hex(c.text, piece)) << '"' << c.text << "\" in pieces of " << piece;
    }
  }
}

// MD5(id | MD5(password) | value): the response digest, stated for the test.
Bytes ChapDigest(uint8_t id, const std::string& password, const Bytes& value) {
  // Two MD5 runs: the inner one over the password alone, the outer over the 1 + 16 + value.size()
  // bytes gathered in all.
  MD5_CTX inner;
  MD5Init(&inner);
  MD5Update(&inner, password.data(), (unsigned)password.size());
  MD5Final(&inner);
  Bytes all = {id};
  all.insert(all.end(), inner.digest, inner.digest + 16);
  all.insert(all.end(), value.begin(), value.end());
  MD5_CTX outer;
  MD5Init(&outer);
  MD5Update(&outer, all.data(), (unsigned)all.size());
  MD5Final(&outer);
  return Bytes(outer.digest, outer.digest + 16);
}

// Builds code 1, identifier, big-endian 16-bit length, value size byte, value and name. The length
// defaults to 5 + value + name, e.g. 5 + 16 + 112 = 0x85; lengthOverride announces a length that
// need not match the bytes sent.
Bytes Challenge(uint8_t id, const Bytes& value, const std::string& name,
                int lengthOverride = -1) {
  size_t length = lengthOverride >= 0 ? (size_t)lengthOverride : 5 + value.size() + name.size();
  Bytes p = {1, id, (uint8_t)(length >> 8), (uint8_t)(length & 0xFF), (uint8_t)value.size()};
  p.insert(p.end(), value.begin(), value.end());
  p.insert(p.end(), name.begin(), name.end());
  return p;
}

Bytes Value(size_t n) {
  Bytes v(n);
  // Bytes run 0xA0, 0xA3, 0xA6 and so on, wrapping modulo 256 in longer values.
  for (size_t i = 0; i < n; ++i) v[i] = (uint8_t)(0xA0 + i * 3);
  return v;
}

// What the scripted card saw: the opening option and the response.
struct Seen {
  Bytes option;
  Bytes response;
  // Set last by the peer thread; the test waits for it before reading option and response.
  std::atomic<bool> done{false};
};

// A card that sends `challenge`, reads a response of the length it
// announces and answers with `result` (nothing when empty).
nt::ScriptedPeer::Script CardScript(Seen* seen, Bytes challenge, Bytes result) {
  // Reads the 5-byte opening option, then the 4-byte response header within 3 s and the rest by
  // the length in its bytes 2 and 3; a short header is kept as the whole response. done is set
  // before waiting for the client to close.
  return [=](int fd) {
    seen->option = nt::RecvExactly(fd, 5);
    nt::SendAll(fd, challenge);
    Bytes head = nt::RecvExactly(fd, 4, 3000);
    Bytes response = head;
    if (head.size() == 4) {
      Bytes rest = nt::RecvExactly(fd, (size_t)((head[2] << 8 | head[3]) - 4), 3000);
      response.insert(response.end(), rest.begin(), rest.end());
    }
    seen->response = response;
    if (!result.empty()) nt::SendAll(fd, result);
    seen->done = true;
    nt::WaitPeerClosed(fd, 5000);
  };
}

int Login(nt::ScriptedPeer& peer, const std::string& user, const std::string& password) {
  CSocket socket;
  char host[] = "127.0.0.1";
  // Connects with a 1 s limit and returns -1 if that fails, otherwise the result of
  // spcmpTcpAuthenticate.
  if (socket.Connect(host, peer.Port(), 1000) != 0) return -1;
  return spcmpTcpAuthenticate(&socket, (char*)user.c_str(), (char*)password.c_str());
}

TEST(ChapLogin, PacketsOnTheWire) {
  Seen seen;
  Bytes value = Value(16);
  // Identifier 0x9C and a packet length of 0x0085: the name fills the rest.
  Bytes challenge = Challenge(0x9C, value, std::string(0x85 - 5 - 16, 'N'));
  ASSERT_EQ(0x85u, challenge.size());
  nt::ScriptedPeer peer;
  // Result code 3 with the same identifier and length 4 is what the login takes as success.
  ASSERT_TRUE(peer.Start(CardScript(&seen, challenge, {3, 0x9C, 0, 4})));
  EXPECT_EQ(0, Login(peer, "alice", "s3cret"));
  ASSERT_TRUE(kt::WaitFor([&] { return seen.done.load(); }, 5000));

  EXPECT_EQ(Bytes({0x03, 0x05, 0xC2, 0x23, 0x05}), seen.option);
  // The response repeats identifier 0x9C, announces 0x1A = 26 bytes (5 header + 16 digest + 5 for
  // "alice") and gives the digest size 0x10 in its fifth byte.
  Bytes expected = {2, 0x9C, 0x00, 0x1A, 0x10};
  Bytes digest = ChapDigest(0x9C, "s3cret", value);
  expected.insert(expected.end(), digest.begin(), digest.end());
  for (char c : std::string("alice")) expected.push_back((uint8_t)c);
  EXPECT_EQ(26u, seen.response.size());
  EXPECT_EQ(expected, seen.response);
}

// Value sizes up to 63 pass and 64 fails; a value longer than the announced length, a code other
// than 1, or a length of 4 give VIDOZE_ERR_CHAP_RESPONSE, while a length of 1029 is refused with
// VIDOZE_ERR_CHAP_BUFFER. Where the client gives up early the card sends no result.
TEST(ChapLogin, ChallengeAndResultFaults) {
  const std::string name = "KELCARD";
  const struct {
    const char* what;
    Bytes challenge;
    Bytes result;
    int expected;
  } cases[] = {
      {"value size 63", Challenge(7, Value(63), name), {3, 7, 0, 4}, 0},
      {"value size 64", Challenge(7, Value(64), name), {}, VIDOZE_ERR_CHAP_RESPONSE},
      {"value size beyond the packet", Challenge(7, Value(20), "", 10), {},
       VIDOZE_ERR_CHAP_RESPONSE},
      {"not a challenge", {2, 7, 0, 8, 1, 0, 0, 0}, {}, VIDOZE_ERR_CHAP_RESPONSE},
      {"length 4", Challenge(7, {}, "", 4), {}, VIDOZE_ERR_CHAP_RESPONSE},
      {"length 1029", Challenge(7, Value(16), "", 1029), {}, VIDOZE_ERR_CHAP_BUFFER},
      {"result with another identifier", Challenge(7, Value(16), name), {3, 8, 0, 4},
       VIDOZE_ERR_CHAP_RESPONSE},
      {"failure", Challenge(7, Value(16), name), {4, 7, 0, 4}, VIDOZE_ERR_AUTHENTICATION},
      {"result cut short", Challenge(7, Value(16), name), {3, 7}, VIDOZE_ERR_READ},
  };
  for (const auto& c : cases) {
    Seen seen;
    nt::ScriptedPeer peer;
    ASSERT_TRUE(peer.Start(CardScript(&seen, c.challenge, c.result)));
    EXPECT_EQ(c.expected, Login(peer, "admin", "admin")) << c.what;
  }
}

// The response is 5 + 16 + the user name: 1003 characters make exactly 1024 bytes, announced as
// 0x0400 in bytes 2 and 3, while 1004 would need 1025 and is refused.
TEST(ChapLogin, UserNameFillsTheBufferAtMost) {
  const struct {
    size_t length;
    int expected;
  } cases[] = {{1003, 0}, {1004, VIDOZE_ERR_CHAP_BUFFER}};
  for (const auto& c : cases) {
    Seen seen;
    nt::ScriptedPeer peer;
    ASSERT_TRUE(peer.Start(CardScript(&seen, Challenge(1, Value(16), "K"), {3, 1, 0, 4})));
    EXPECT_EQ(c.expected, Login(peer, std::string(c.length, 'u'), "pw")) << c.length;
    if (c.expected == 0) {
      ASSERT_TRUE(kt::WaitFor([&] { return seen.done.load(); }, 5000));
      EXPECT_EQ(1024u, seen.response.size());
      EXPECT_EQ(Bytes({0x04, 0x00}), Bytes(seen.response.begin() + 2, seen.response.begin() + 4));
    }
  }
}

// The challenge arrives in three writes 100 ms apart, the first not even a whole header, so the
// client must keep reading until the announced length is in. The card checks the digest itself and
// answers 3 or 4, so success also proves the digest; 26 bytes are 5 + 16 + "users".
TEST(ChapLogin, ChallengeInPiecesIsReadWhole) {
  Seen seen;
  Bytes value = Value(16);
  Bytes challenge = Challenge(0x42, value, "KELCARD");
  nt::ScriptedPeer peer;
  ASSERT_TRUE(peer.Start([&](int fd) {
    seen.option = nt::RecvExactly(fd, 5);
    nt::SendAll(fd, Bytes(challenge.begin(), challenge.begin() + 3));
    usleep(100000);
    nt::SendAll(fd, Bytes(challenge.begin() + 3, challenge.begin() + 10));
    usleep(100000);
    nt::SendAll(fd, Bytes(challenge.begin() + 10, challenge.end()));
    Bytes response = nt::RecvExactly(fd, 26);
    Bytes digest = ChapDigest(0x42, "pw", value);
    bool good = response.size() == 26 && Bytes(response.begin() + 5, response.begin() + 21) == digest;
    nt::SendAll(fd, {(uint8_t)(good ? 3 : 4), 0x42, 0, 4});
    nt::WaitPeerClosed(fd, 5000);
  }));
  EXPECT_EQ(0, Login(peer, "users", "pw"));
}

// The card says nothing for 20 s; the login must give up with VIDOZE_ERR_READ after about
// CHAP_READ_TIMEOUT_MS, allowing 100 ms early and 5 s late.
TEST(ChapLogin, SilentCardGivesReadErrorWithinTheTimeOut) {
  nt::ScriptedPeer peer;
  ASSERT_TRUE(peer.Start([](int fd) { nt::WaitPeerClosed(fd, 20000); }));
  long long start = kt::NowMs();
  EXPECT_EQ(VIDOZE_ERR_READ, Login(peer, "admin", "admin"));
  long long elapsed = kt::NowMs() - start;
  EXPECT_GE(elapsed, CHAP_READ_TIMEOUT_MS - 100);
  EXPECT_LT(elapsed, CHAP_READ_TIMEOUT_MS + 5000);
}

TEST(ChapLogin, MissingArgumentsAreRefused) {
  CSocket socket;
  char text[] = "x";
  // Each null argument is refused on its own, with a socket that was never connected.
  EXPECT_EQ(VIDOZE_ERR_INVALID_PARAMETER, spcmpTcpAuthenticate(nullptr, text, text));
  EXPECT_EQ(VIDOZE_ERR_INVALID_PARAMETER, spcmpTcpAuthenticate(&socket, nullptr, text));
  EXPECT_EQ(VIDOZE_ERR_INVALID_PARAMETER, spcmpTcpAuthenticate(&socket, text, nullptr));
}

// The probe connects to the fixed port 5869: a card there answering the
// opening option with `answer`.
struct ProbeCard {
  nt::ScriptedPeer peer;
  Bytes option;
  bool Start(Bytes answer) {
    return peer.Start(
        [this, answer](int fd) {
          option = nt::RecvExactly(fd, 5);
          nt::SendAll(fd, answer);
          nt::WaitPeerClosed(fd, 5000);
        },
        "127.0.0.1", SPCMP_TCP_PORT);
  }
};

int Probe(const std::string& address, unsigned* type) {
  return spcmpTcpGetSupportedTransport((char*)address.c_str(), type);
}

TEST(TransportProbe, AddressLengthLimits) {
  ProbeCard card;
  ASSERT_TRUE(card.Start(Challenge(1, Value(16), "KELCARD")));
  const struct {
    std::string address;
    int expected;
  } cases[] = {
      {"127.01", VIDOZE_ERR_INVALID_PARAMETER},                  // 6 characters
      {"127.0.1", 0},                                            // 7, the same host
      {"127.0.0.1:12345678901", 0},                              // 21, suffix dropped
      {"127.0.0.1:123456789012", VIDOZE_ERR_INVALID_PARAMETER},  // 22
      {"127.0.0.1:80", 0},                                       // the port is always 5869
  };
  int connections = 0;
  for (const auto& c : cases) {
    unsigned type = 99;
    EXPECT_EQ(c.expected, Probe(c.address, &type)) << c.address;
    if (c.expected == 0) {
      ++connections;
      EXPECT_EQ(VIDOZE_SESSION_SPCMP_TCP, type) << c.address;
    }
    // A refused address never reaches the card.
    EXPECT_TRUE(kt::WaitFor([&] { return card.peer.Accepted() == connections; }, 5000))
        << c.address;
  }
  // card.option holds the opening option of the last probe.
  EXPECT_EQ(Bytes({0x03, 0x05, 0xC2, 0x23, 0x05}), card.option);
  unsigned type = 0;
  EXPECT_EQ(VIDOZE_ERR_INVALID_PARAMETER, Probe("127.0.0.1", nullptr));
  EXPECT_EQ(VIDOZE_ERR_INVALID_PARAMETER, spcmpTcpGetSupportedTransport(nullptr, &type));
}

// The session type follows the name in the card's challenge, the first name giving XML over HTTPS
// and the second SPCMP over TCP; a 4-byte answer announcing 30 bytes gives VIDOZE_ERR_READ yet
// still sets the SPCMP type.
TEST(TransportProbe, SessionTypeFromTheCardsName) {
  const struct {
    const char* what;
    Bytes answer;
    int expected;
    unsigned type;
  } cases[] = {
      {"XML card", Challenge(1, Value(16), "KEL-ZOVA4_01"), 0, VIDOZE_SESSION_XML_HTTPS},
      {"SPCMP card", Challenge(1, Value(16), "KEL-ZOVA3_01"), 0, VIDOZE_SESSION_SPCMP_TCP},
      {"4 bytes only", {1, 2, 0, 30}, VIDOZE_ERR_READ, VIDOZE_SESSION_SPCMP_TCP},
  };
  for (const auto& c : cases) {
    ProbeCard card;
    ASSERT_TRUE(card.Start(c.answer));
    unsigned type = 99;
    EXPECT_EQ(c.expected, Probe("127.0.0.1", &type)) << c.what;
    EXPECT_EQ(c.type, type) << c.what;
  }
}

// With no listener on the port the probe fails to connect, and type is still written as SPCMP over
// TCP.
TEST(TransportProbe, NoCardGivesConnectError) {
  unsigned type = 99;
  EXPECT_EQ(VIDOZE_ERR_CONNECT, Probe("127.0.0.1", &type));
  EXPECT_EQ(VIDOZE_SESSION_SPCMP_TCP, type);
}

}  // namespace
