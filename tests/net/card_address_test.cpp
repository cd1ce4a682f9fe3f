// A card's address as the user writes it, read, written back, compared and
// resolved (card_address.h).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "card_address.h"

namespace {

using vidoze_private::CardAddress;

// A nullptr host marks a text that must be refused; port -1 means none was written. Without
// brackets an IPv6 address keeps its last group, so "2001:db8::5:99999" is refused rather than
// read as a port; brackets are taken only around IPv6, and ports run from 1 to 65535 in plain
// digits.
TEST(CardAddress, ReadsEveryFormAndRefusesTheAmbiguousOnes) {
  const struct {
    const char* text;
    const char* host;  // nullptr: refused
    int port;
  } cases[] = {
      {"card1", "card1", -1},
      {"card1.example.net:8443", "card1.example.net", 8443},
      {"192.0.2.7", "192.0.2.7", -1},
      {"192.0.2.7:443", "192.0.2.7", 443},
      {"2001:db8::5869", "2001:db8::5869", -1},  // the last group, not a port
      {"::1", "::1", -1},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.7", -1},
      {"fe80::1%eth0", "fe80::1%eth0", -1},
      {"fe80::1%2", "fe80::1%2", -1},
      {"[2001:db8::5]:8443", "2001:db8::5", 8443},
      {"[2001:db8::5]", "2001:db8::5", -1},
      {"[fe80::1%lo]:443", "fe80::1%lo", 443},
      {"card1:65535", "card1", 65535},
      // refused
      {"", nullptr, 0},
      {"card1:", nullptr, 0},
      {":443", nullptr, 0},
      {"card1:0", nullptr, 0},
      {"card1:65536", nullptr, 0},
      {"card1:+443", nullptr, 0},
      {"card1:44x", nullptr, 0},
      {"2001:db8::5:99999", nullptr, 0},
      {"2001:db8::zz", nullptr, 0},
      {"fe80::1%", nullptr, 0},
      {"fe80::1%a:80", nullptr, 0},
      {"[2001:db8::5]8443", nullptr, 0},
      {"[2001:db8::5]:", nullptr, 0},
      {"[2001:db8::5", nullptr, 0},
      {"[card1]:443", nullptr, 0},
      {"[192.0.2.7]:443", nullptr, 0},
      {"[01-10]", nullptr, 0},
  };
  for (const auto& c : cases) {
    CardAddress card;
    std::string why;
    bool ok = vidoze_private::ParseCardAddress(c.text, &card, &why);
    if (c.host == nullptr) {
      // A refusal must still say why, and the half-read card is printed to show what went wrong.
      EXPECT_FALSE(ok) << c.text << " read as " << card.host << " port " << card.port;
      EXPECT_FALSE(why.empty()) << c.text;
      continue;
    }
    ASSERT_TRUE(ok) << c.text << ": " << why;
    EXPECT_EQ(c.host, card.host) << c.text;
    EXPECT_EQ(c.port, card.port) << c.text;
    // Written back, it reads the same.
    CardAddress again;
    std::string shown = vidoze_private::FormatCardAddress(card.host, card.port);
    ASSERT_TRUE(vidoze_private::ParseCardAddress(shown, &again, &why)) << shown << ": " << why;
    EXPECT_EQ(card.host, again.host) << shown;
    EXPECT_EQ(card.port, again.port) << shown;
  }
  EXPECT_EQ("[2001:db8::5]:8443", vidoze_private::FormatCardAddress("2001:db8::5", 8443));
  EXPECT_EQ("2001:db8::5", vidoze_private::FormatCardAddress("2001:db8::5", -1));
  EXPECT_EQ("card1:443", vidoze_private::FormatCardAddress("card1", 443));
}

// IPv6 texts compare by value: letter case, zero groups and the scope suffix do not matter, while
// an IPv4-mapped address stays apart from its IPv4 form.
TEST(CardAddress, SameCardHostComparesAddressesByValue) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"card1", "card1", true},
      {"card1", "CARD2", false},
      {"2001:db8::1", "2001:DB8:0:0::1", true},
      {"2001:db8::1", "2001:db8::0:1", true},
      {"fe80::1%eth0", "fe80::1", true},
      {"2001:db8::1", "2001:db8::2", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"::ffff:127.0.0.1", "127.0.0.1", false},  // two families: two cards
      {"2001:db8::1", "card1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.same, vidoze_private::SameCardHost(c.a, c.b)) << c.a << " / " << c.b;
  }
}

// Resolves host for port 5869 and returns the endpoints' texts in order, or nothing when
// ResolveCard fails; the port is read through sockaddr_in, whose port field sits at the same
// offset as in sockaddr_in6.
std::vector<std::string> Resolved(const char* host) {
  std::vector<CardEndpoint> endpoints;
  std::vector<std::string> texts;
  if (!ResolveCard(host, 5869, &endpoints)) return texts;
  for (const CardEndpoint& e : endpoints) {
    texts.push_back(EndpointText((const sockaddr*)&e.address));
    EXPECT_EQ(5869, ntohs(((const sockaddr_in*)&e.address)->sin_port)) << host;
  }
  return texts;
}

// -4 and -6 limit what an address or a name resolves to.
TEST(CardAddress, ResolvesWithinTheChosenFamily) {
  // Family 0 lets both families through; 4 or 6 makes a literal of the other family resolve to
  // nothing, and resolved IPv6 text comes back in short lowercase form.
  const struct {
    int family;
    const char* host;
    std::vector<std::string> addresses;
  } cases[] = {
      {0, "127.0.0.5", {"127.0.0.5"}},
      {0, "::1", {"::1"}},
      {0, "2001:DB8:0::1", {"2001:db8::1"}},
      {4, "::1", {}},
      {6, "127.0.0.5", {}},
      {6, "::1", {"::1"}},
      {4, "127.0.0.5", {"127.0.0.5"}},
  };
  for (const auto& c : cases) {
    vidoze_private::SetAddressFamily(c.family);
    EXPECT_EQ(c.addresses, Resolved(c.host)) << "-" << c.family << " " << c.host;
  }
  // The family is a global setting, so it goes back to 0 for the tests that follow.
  vidoze_private::SetAddressFamily(0);
}

}  // namespace
