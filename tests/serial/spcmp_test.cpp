// The SPCMP checksum and the building and checking of messages.
#include <gtest/gtest.h>

#include <string>

#include "serial_test_util.h"
#include "spcmp.h"

using st::Bytes;

namespace {

// The vector is taken by value only so the call gets a non-const pointer to its bytes.
int Checksum(Bytes bytes) { return OSCommonGetChecksum(bytes.data(), (unsigned)bytes.size()); }

// Traced: 61+62+63 = 0x126, whose low byte 0x26 gives 0x100 - 0x26 = 0xDA. For the example,
// 0x50+0x08+0x01+0x126 = 0x17F, whose low byte 0x7F gives 0x81. 0x90+0x90 = 0x120 gives 0xE0.
TEST(Checksum, IsTheTwosComplementOfTheUnsignedByteSum) {
  struct Case {
    const char* name;
    Bytes bytes;
    int expected;
  } cases[] = {
      {"abc", {0x61, 0x62, 0x63}, 0xDA},
      {"zero byte", {0x00}, 0x00},
      {"sum of 1", {0x01}, 0xFF},
      {"sum wraps to 0", {0xFF, 0x01}, 0x00},
      {"high bytes stay unsigned", {0x80}, 0x80},
      {"two high bytes", {0x90, 0x90}, 0xE0},
      {"the 8-byte example without its checksum", {0x50, 0x08, 0x00, 0x01, 0x61, 0x62, 0x63}, 0x81},
  };
  for (const Case& c : cases) EXPECT_EQ(Checksum(c.bytes), c.expected) << c.name;

  Bytes many(1000, 0xFF);  // 255000 = 996 * 256 + 24
  EXPECT_EQ(Checksum(many), 256 - 24);
}

// 0x80000000 and 0xFFFFFFFF are negative when read as signed. Every case must return 0 and log the
// checksum file's error line.
TEST(Checksum, RefusesMissingDataAndNonPositiveLengths) {
  unsigned char byte = 0x61;
  struct Case {
    const char* name;
    unsigned char* data;
    unsigned length;
  } cases[] = {
      {"length 0", &byte, 0},
      {"null data", nullptr, 3},
      // Would read far past the one byte if taken as unsigned.
      {"negative as signed", &byte, 0x80000000u},
      {"minus one", &byte, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    int result = -1;
    std::string log = st::TraceOf([&] { result = OSCommonGetChecksum(c.data, c.length); });
    EXPECT_EQ(result, 0) << c.name;
    EXPECT_NE(log.find("ERROR: [LinuxOSCommonSv] File: kel_messagehandler/src/linux/"
                       "os_common_checksum.cpp, Line "),
              std::string::npos)
        << c.name << ": " << log;
    EXPECT_NE(log.find(" - OSCommonGetChecksum: Invalid parameters!\n"), std::string::npos) << c.name;
  }
}

// The message takes body plus 5 bytes (a four-byte header and a trailing checksum), and the other
// 8 bytes are spare room; a failed build yields an empty vector after the EXPECT.
Bytes Build(unsigned type, unsigned char msgId, const std::string& body) {
  Bytes msg(body.size() + 5 + 8, 0xEE);
  int n = SpcmpBuildRequest(msg.data(), (unsigned)msg.size(), type, msgId, body.data(),
                            (unsigned)body.size());
  EXPECT_GT(n, 0);
  msg.resize(n > 0 ? (size_t)n : 0);
  return msg;
}

// Byte 0 carries type 5 in its high nibble, the length 8 goes low byte first, then msgId 1, the
// body and checksum 0x81.
TEST(SpcmpBuild, MatchesTheWorkedExample) {
  EXPECT_EQ(Build(5, 1, "abc"), (Bytes{0x50, 0x08, 0x00, 0x01, 0x61, 0x62, 0x63, 0x81}));
}

// 0x58 appears only for type 5 bodies that start with exactly "getevents"; the first case is 15
// bytes, including the NUL after "-t30". A leading space, upper case, the shorter "getevent" or
// another type leave 0x50, 0x30 or 0x70.
TEST(SpcmpBuild, SetsTheEventWaitFlagOnlyOnTheEventPoll) {
  struct Case {
    unsigned type;
    std::string body;
    uint8_t byte0;
  } cases[] = {
      {5, std::string("getevents -t30", 15), 0x58},
      {5, "getevents", 0x58},
      {5, "getevent", 0x50},  // eight bytes only
      {5, "getniccfg", 0x50},
      {5, " getevents", 0x50},
      {5, "GETEVENTS", 0x50},
      {3, "getevents", 0x30},  // only commands are polls
      {7, "getevents", 0x70},
      {3, std::string("\x90\x00\x02\x00", 4), 0x30},
  };
  for (const Case& c : cases) {
    Bytes msg = Build(c.type, 9, c.body);
    EXPECT_EQ(msg[0], c.byte0) << c.body;
    EXPECT_EQ(SpcmpIsEventWait(msg.data()), c.byte0 == 0x58) << c.body;
  }
}

// 300 + 5 = 305 = 0x131, so byte 1 is 0x31 and byte 2 is 0x01.
TEST(SpcmpBuild, WritesTheLengthLowByteFirst) {
  Bytes msg = Build(5, 0x42, std::string(300, 'x'));
  ASSERT_EQ(msg.size(), 305u);
  EXPECT_EQ(msg[1], 0x31);
  EXPECT_EQ(msg[2], 0x01);
  EXPECT_EQ(msg[3], 0x42);
  EXPECT_EQ(SpcmpGetLength(msg.data()), 305u);
  EXPECT_EQ(SpcmpCheck(msg.data(), 305), SPCMP_OK);
}

TEST(SpcmpBuild, EmptyBodyIsFiveBytes) {
  Bytes msg = Build(5, 3, "");
  // 0x50+0x05+0x03 = 0x58, so the checksum that brings the sum to zero is 0x100 - 0x58.
  EXPECT_EQ(msg, (Bytes{0x50, 0x05, 0x00, 0x03, (uint8_t)(256 - 0x58)}));
  EXPECT_EQ(SpcmpCheck(msg.data(), 5), SPCMP_OK);
}

TEST(SpcmpBuild, RefusesWhatDoesNotFitAndWritesNothingPastTheRoom) {
  Bytes room(12, 0xEE);
  // "abcd" makes 9 bytes: room for 8 is too little.
  EXPECT_EQ(SpcmpBuild(room.data(), 8, 5, 0, 1, "abcd", 4), OSC_INVALID);
  for (size_t i = 8; i < room.size(); ++i) EXPECT_EQ(room[i], 0xEE) << i;
  EXPECT_EQ(SpcmpBuild(room.data(), 9, 5, 0, 1, "abcd", 4), 9);

  Bytes big(70000), body(70000, 'x');  // the length field ends at 65535
  // 65531 + 5 = 65536 overflows the 16-bit length field, while 65530 gives exactly 65535. A null
  // target or body, or type 16 (too large for the high nibble), is refused.
  EXPECT_EQ(SpcmpBuild(big.data(), (unsigned)big.size(), 5, 0, 1, body.data(), 65531), OSC_INVALID);
  EXPECT_EQ(SpcmpBuild(big.data(), (unsigned)big.size(), 5, 0, 1, body.data(), 65530), 65535);
  EXPECT_EQ(SpcmpBuild(nullptr, 10, 5, 0, 1, "a", 1), OSC_INVALID);
  EXPECT_EQ(SpcmpBuild(room.data(), 10, 5, 0, 1, nullptr, 1), OSC_INVALID);
  EXPECT_EQ(SpcmpBuild(room.data(), 10, 16, 0, 1, "a", 1), OSC_INVALID);
}

// Under five bytes fails first, then the byte sum, then the length field against the received
// size. longerField lowers the checksum by one to offset the raised length, so only the length is
// wrong.
TEST(SpcmpCheck, AppliesTheThreeChecksInOrder) {
  const Bytes example{0x50, 0x08, 0x00, 0x01, 0x61, 0x62, 0x63, 0x81};
  Bytes badSum = example;
  badSum[7] = 0x82;
  Bytes longerField = example;  // says 9 bytes; checksum fixed so only the length is wrong
  longerField[1] = 0x09;
  longerField[7] = 0x80;
  Bytes trailingZero = example;  // 9 bytes received that still add up to 0
  trailingZero.push_back(0x00);
  struct Case {
    const char* name;
    Bytes msg;
    int expected;
  } cases[] = {
      {"worked example", example, SPCMP_OK},
      {"empty body", {0x60, 0x05, 0x00, 0x07, 0x94}, SPCMP_OK},
      // Four zero bytes add up to 0: refused before the checksum is looked at.
      {"four bytes", {0x00, 0x00, 0x00, 0x00}, SPCMP_TOO_SHORT},
      {"one byte", {0x00}, SPCMP_TOO_SHORT},
      {"checksum off by one", badSum, SPCMP_BAD_CHECKSUM},
      {"length field too big", longerField, SPCMP_BAD_LENGTH},
      {"one byte more than the length field", trailingZero, SPCMP_BAD_LENGTH},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SpcmpCheck(c.msg.data(), (unsigned)c.msg.size()), c.expected) << c.name;
  // Null data is reported as too short rather than dereferenced.
  EXPECT_EQ(SpcmpCheck(nullptr, 8), SPCMP_TOO_SHORT);
}

// The low nibble must equal 8 exactly: 0x5C and 0x59 have the 8 bit but are not waits, and the
// high nibble does not matter.
TEST(SpcmpCheck, EventWaitIsTheWholeNibble) {
  struct Case {
    uint8_t byte0;
    int eventWait;
  } cases[] = {{0x58, 1}, {0x68, 1}, {0x50, 0}, {0x5C, 0}, {0x59, 0}, {0x18, 1}};
  for (const Case& c : cases) {
    unsigned char msg[5] = {c.byte0, 5, 0, 1, 0};
    EXPECT_EQ(SpcmpIsEventWait(msg), c.eventWait) << std::hex << (int)c.byte0;
  }
}

// 0x60+0x08+0x01 = 0x69, so 0x97 closes the sum. Changing msgId to 0x2A breaks it until
// SpcmpSetChecksum recomputes the last byte.
TEST(SpcmpCheck, SetChecksumRepairsAChangedHeader) {
  Bytes msg{0x60, 0x08, 0x00, 0x01, 0x00, 0x00, 0x00, 0x97};
  ASSERT_EQ(SpcmpCheck(msg.data(), 8), SPCMP_OK);
  msg[3] = 0x2A;  // the relay puts the client's own msgID back
  EXPECT_EQ(SpcmpCheck(msg.data(), 8), SPCMP_BAD_CHECKSUM);
  SpcmpSetChecksum(msg.data(), 8);
  EXPECT_EQ(SpcmpCheck(msg.data(), 8), SPCMP_OK);
}

}  // namespace
