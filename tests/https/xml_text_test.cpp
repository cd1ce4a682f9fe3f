// The XML transport's text functions with the cases their callers rely on.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "os_common_svc.h"
#include "stdout_capture.h"
#include "xmlTcp.h"

namespace {

// Turns every trace level and component on and sends the log to target 1, so the messages the
// escape and extraction tests look for reach the stdout that StdoutCapture takes.
void LogEverything() {
  tracelog.SetTraceLevel(0xFFFFFFFF);
  tracelog.SetComponent(0xFFFFFFFF);
  tracelog.SetLogTarget(1);
}

struct EscapeCase {
  const char* in;
  unsigned outSize;
  const char* out;
  const char* logged;  // a line the call must log, or nullptr for none
};

// The room test runs before each character: with outSize 12, "a&lt;" leaves 7 of 12 bytes free and
// b is written; with 10 only 5 remain, so the call logs and ends the text there.
TEST(XmlTextTest, EscapingFillsOnlyWhileSevenBytesAreFree) {
  LogEverything();
  const EscapeCase cases[] = {
      {"a<b", 12, "a&lt;b", nullptr},
      // Only 5 bytes are free before the b: it stops there.
      {"a<b", 10, "a&lt;", "Not enough room in outBuffer for special character conversion!\n"},
      // Passes the size test (3 is not below 3) and stops at once.
      {"a<b", 3, "", "Not enough room in outBuffer for special character conversion!\n"},
      {"<>&\"'", 64, "&lt;&gt;&amp;&quot;&apos;", nullptr},
      {"plain text", 64, "plain text", nullptr},
  };
  for (const EscapeCase& c : cases) {
    char out[64];
    // Filling with 'x' makes a missing terminator fail the string compare, so the outSize 3 case
    // must still leave "" behind.
    memset(out, 'x', sizeof(out));
    StdoutCapture capture;
    xmlTcpConvertSpecialCharacters((char*)c.in, out, c.outSize);
    std::string log = capture.Take();
    EXPECT_STREQ(c.out, out) << c.in << " into " << c.outSize;
    if (c.logged != nullptr) {
      EXPECT_NE(std::string::npos, log.find(c.logged)) << log;
    } else {
      EXPECT_EQ("", log);
    }
  }
}

// Six characters against an area of 5 fail the size test before anything is written, so even the
// first byte of "keep" survives.
TEST(XmlTextTest, EscapingRefusesAnAreaShorterThanTheTextAndLeavesItAlone) {
  LogEverything();
  char out[8] = "keep";
  StdoutCapture capture;
  xmlTcpConvertSpecialCharacters((char*)"abcdef", out, 5);
  EXPECT_NE(std::string::npos,
            capture.Take().find("xmlTcpConvertSpecialCharacters: Invalid parameters\n"));
  EXPECT_STREQ("keep", out);
}

// Each entity replaces one byte: "a<b" is 1+4+1, the five specials 4+4+5+6+6 = 25, and 511
// apostrophes at 6 bytes each make 3066.
TEST(XmlTextTest, EscapedLengthCountsEveryEntity) {
  EXPECT_EQ(0u, xmlEscapedLength(""));
  EXPECT_EQ(6u, xmlEscapedLength("a<b"));
  EXPECT_EQ(25u, xmlEscapedLength("<>&\"'"));
  EXPECT_EQ(6u * 511, xmlEscapedLength(std::string(511, '\'').c_str()));
}

// One pass means "&amp;lt;" only loses its "amp;"; a name without its semicolon, or one not known,
// is copied as it stands.
TEST(XmlTextTest, UnescapingIsOnePassAndLeavesBrokenEntitiesAlone) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"&lt;&gt;&amp;&quot;&apos;", "<>&\"'"},
      {"&amp;lt;", "&lt;"},  // one pass only
      {"&amp", "&amp"},
      {"a & b &unknown; c", "a & b &unknown; c"},
      {"&quot;q&quot;", "\"q\""},
      {"", ""},
  };
  for (const auto& c : cases) {
    char out[64];
    xmlTcpCleanupSpecialCharacters((char*)c.in, out);
    EXPECT_STREQ(c.out, out) << c.in;
    // The command path unescapes in place.
    char inPlace[64];
    strcpy(inPlace, c.in);
    // In place works because each entity shrinks to one byte, so writing never overtakes reading.
    xmlTcpCleanupSpecialCharacters(inPlace, inPlace);
    EXPECT_STREQ(c.out, inPlace) << c.in;
  }
}

// Returns 0 when the doubled text and its terminator fit and 1 otherwise; on failure the text is
// still ended, at out[3] for an area of 4, and a lone "%" into 2 bytes leaves "" rather than half
// a pair.
TEST(XmlTextTest, PercentDoublingReportsWhenTheAreaIsTooSmall) {
  char out[32];
  EXPECT_EQ(0, xmlTcpConvertEncodedCharacters((char*)"user=a%b&passwd=x", out, sizeof(out)));
  EXPECT_STREQ("user=a%%b&passwd=x", out);
  // "a%%b" and its terminator need 5 bytes.
  EXPECT_EQ(0, xmlTcpConvertEncodedCharacters((char*)"a%b", out, 5));
  EXPECT_STREQ("a%%b", out);
  EXPECT_EQ(1, xmlTcpConvertEncodedCharacters((char*)"a%b", out, 4));
  EXPECT_EQ('\0', out[3]);
  EXPECT_EQ(1, xmlTcpConvertEncodedCharacters((char*)"%", out, 2));
  EXPECT_STREQ("", out);
}

TEST(XmlTextTest, ExtractionFindsTheFirstElementAndChecksRoom) {
  LogEverything();
  char text[] = "<RESP><RC>0x0</RC><RC>0x5</RC></RESP>";
  char out[16];
  // An area of 4 holds "0x0" and its terminator, and only the first RC element is taken; one byte
  // less returns 0x200 with a log line.
  EXPECT_EQ(0, xmlTcpExtractXmlData(text, out, 4, (char*)"<RC>", (char*)"</RC>"));
  EXPECT_STREQ("0x0", out);
  StdoutCapture capture;
  EXPECT_EQ(0x200, xmlTcpExtractXmlData(text, out, 3, (char*)"<RC>", (char*)"</RC>"));
  EXPECT_NE(std::string::npos, capture.Take().find("buffer for XML data is too small!\n"));

  const struct {
    const char* text;
    const char* start;
    const char* end;
    int outSize;
  } missing[] = {
      {"<SID>abc</SID>", "<RC>", "</RC>", 16},
      {"<RC>0x0", "<RC>", "</RC>", 16},
      {"</RC><RC>", "<RC>", "</RC>", 16},  // the end tag must follow the start
      {"<RC>0</RC>", "<RC>", "</RC>", 0},
  };
  for (const auto& m : missing) {
    // Absent tags, an end tag only before the start, and an area of 0 all return 0x200 without
    // logging, unlike the too-small case above.
    StdoutCapture quiet;
    EXPECT_EQ(0x200, xmlTcpExtractXmlData((char*)m.text, out, m.outSize, (char*)m.start,
                                           (char*)m.end))
        << m.text;
    EXPECT_EQ("", quiet.Take()) << m.text;
  }
  char empty[] = "<CMDOUTPUT></CMDOUTPUT>";
  // An empty element needs just the terminator, so an area of 1 succeeds.
  EXPECT_EQ(0, xmlTcpExtractXmlData(empty, out, 1, (char*)"<CMDOUTPUT>", (char*)"</CMDOUTPUT>"));
  EXPECT_STREQ("", out);
}

TEST(XmlTextTest, ReturnCodesReadAsHexWithOrWithoutPrefix) {
  // Hex digits of either case are read, with or without 0x; text that starts with no hex digit
  // reads 0.
  EXPECT_EQ(0x140008u, xmlReadHex("0x140008"));
  EXPECT_EQ(0x63u, xmlReadHex("63"));
  EXPECT_EQ(0x14000cu, xmlReadHex("0x14000C"));
  EXPECT_EQ(0u, xmlReadHex("none"));
}

}  // namespace
