// Status codes into text: the library's table, the firmware's table, the
// formats around them and the size rule of the caller's buffer.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <set>
#include <string>

#include "vidoze.h"
#include "vidoze_errors.h"

namespace {

// Asks for the text of one code through a 256-byte buffer and records a failure unless the call
// returns 0. The text comes back as a std::string so each case can compare it with EXPECT_EQ.
std::string Message(int code) {
  char text[256];
  EXPECT_EQ(0, zovaGetErrorMessage(code, text, sizeof(text)));
  return text;
}

// Pairs a status code with the exact text expected for it, including any trailing line feed or
// printf directive that the table itself stores.
struct TextCase {
  int code;
  const char* text;
};

// The cases cover each way a code becomes text. A library row gives its text unchanged. A code
// between 0x200 and 0x2FF without a row gives "Unknown transport error code [0x%08x]". Any other
// code gives "Firmware: [0x%08x] " followed by the firmware row, or the shared fallback text. For
// example, 0x300 is one past the library range, so it is looked up in the firmware table, finds no
// row and falls back.
TEST(ErrorText, KnownCodes) {
  const TextCase cases[] = {
      // Code 0 is below the library's range and is read from the firmware table.
      {0, "Firmware: [0x00000000] \rOK\n"},
      {0x200, "An unknown failure ocurred"},
      {0x201, "Vidoze library not initialized"},
      {0x20B, "ERROR: [%15.15s] File: %s, Line %d - Invalid message ID\n"},
      {0x20F, "Authentication failed - Invalid user name or password"},
      {0x212, "Timeout occurred"},
      {0x234, "LAN Proxy error - please make sure your proxy settings are configured correctly"},
      {0x239, "KEL controller is currently resetting"},
      {0x207, "Unknown transport error code [0x00000207]"},
      {0x23A, "Unknown transport error code [0x0000023a]"},
      {0x2FF, "Unknown transport error code [0x000002ff]"},
      {0x300, "Firmware: [0x00000300] UNTRANSLATED ERROR\n"},
      {-1, "Firmware: [0xffffffff] UNTRANSLATED ERROR\n"},
      {0x1FF, "Firmware: [0x000001ff] UNTRANSLATED ERROR\n"},
      {0x01, "Firmware: [0x00000001] UNKNOWN COMMAND\n"},
      {0x34, "Firmware: [0x00000034] Module not loaded"},
      {0x64, "Firmware: [0x00000064] command class has been disabled"},
      {0x65, "Firmware: [0x00000065] UNTRANSLATED ERROR\n"},
      {0xEC, "Firmware: [0x000000ec] SPCMP: invalid checksum"},
      {0x102, "Firmware: [0x00000102] SPCMP: memory overrrun"},
      {0x109, "Firmware: [0x00000109] SPCMP: cannot delete last user"},
      {0x140004, "Firmware: [0x00140004] Invalid password (LOCALKEL)"},
      {0x140006, "Firmware: [0x00140006] UNTRANSLATED ERROR\n"},
      {0x140008, "Firmware: [0x00140008] Session has not yet been marked valid."},
      {0x40090003,
       "Firmware: [0x40090003] Login fails. Make sure Active Directory Authentication feature "
       "is enabled in your KEL."},
  };
  for (const TextCase& c : cases) {
    // The code is streamed in hex so a failing case names its own code.
    EXPECT_EQ(c.text, Message(c.code)) << "code 0x" << std::hex << c.code;
  }
}

// Walks from 0x23A, one past the last library row, to 0x2FF, the top of the library range. Each
// expected text is built with the same %08x format, so 0x23A gives "[0x0000023a]".
TEST(ErrorText, EveryUnusedLibraryCodeIsUnknown) {
  for (int code = 0x23A; code <= 0x2FF; ++code) {
    char expected[64];
    snprintf(expected, sizeof(expected), "Unknown transport error code [0x%08x]", code);
    EXPECT_EQ(expected, Message(code));
  }
}

// The buffer is prefilled with 'X' so that any byte the call writes can be seen. Sizes below 128
// and a null buffer are refused.
TEST(ErrorText, BufferSizeRule) {
  char text[300];
  memset(text, 'X', sizeof(text));
  // 127 bytes is one under the smallest size the call accepts.
  EXPECT_EQ(VIDOZE_ERR_INVALID_PARAMETER, zovaGetErrorMessage(0x201, text, 127));
  for (char c : text) ASSERT_EQ('X', c) << "a refused call must not touch the buffer";
  EXPECT_EQ(VIDOZE_ERR_INVALID_PARAMETER, zovaGetErrorMessage(0x201, nullptr, 300));

  // 128 bytes is the smallest accepted size, and byte 128 must keep its 'X'.
  EXPECT_EQ(0, zovaGetErrorMessage(0x201, text, 128));
  EXPECT_STREQ("Vidoze library not initialized", text);
  EXPECT_EQ('X', text[128]) << "only textSize bytes are written";

  // Every byte of a larger buffer past the text is zero, for both formats.
  for (int code : {0x201, 0xEC}) {
    // The buffer is refilled for each code so that bytes left over from the previous call cannot
    // hide an unwritten tail.
    memset(text, 'X', sizeof(text));
    ASSERT_EQ(0, zovaGetErrorMessage(code, text, sizeof(text)));
    // Every byte from the terminator to textSize is zero, so the whole buffer is cleared, not just
    // terminated.
    for (size_t i = strlen(text); i < sizeof(text); ++i) ASSERT_EQ(0, text[i]) << i;
  }
}

// Codes 0x300 and -1 both miss the table and get the very same pointer, so the fallback is one
// static string.
TEST(ErrorText, FallbackIsOneSharedText) {
  const char* a = GetFirmwareErrorString(0x300);
  const char* b = GetFirmwareErrorString(-1);
  EXPECT_STREQ("UNTRANSLATED ERROR\n", a);
  EXPECT_EQ(a, b);
  EXPECT_STREQ("SPCMP: generice error", GetFirmwareErrorString(0xE0));
}

// The firmware table is four runs of consecutive codes; a lost or doubled
// row shows up as a gap or a repeat.
TEST(ErrorTables, FirmwareRowsAreTheFourRanges) {
  // Collects codes in table order up to the row whose message is null.
  std::vector<int> codes;
  for (const FirmwareErrorEntry* e = err_list; e->message != nullptr; ++e) codes.push_back(e->code);
  std::vector<int> expected;
  for (int c = 0x00; c <= 0x64; ++c) expected.push_back(c);
  for (int c = 0xE0; c <= 0x109; ++c) expected.push_back(c);
  for (int c = 0x40090001; c <= 0x40090009; ++c) expected.push_back(c);
  for (int c = 0x140000; c <= 0x140005; ++c) expected.push_back(c);
  expected.push_back(0x140008);
  EXPECT_EQ(expected, codes);
  // The four runs hold 101 + 42 + 9 + 6 rows, plus 0x140008, for 159 rows at indexes 0 to 158. The
  // end row at index 159 carries code -1.
  EXPECT_EQ((int32_t)0xFFFFFFFF, err_list[159].code);
}

// Expects code 0 followed by 0x200 to 0x239 less 0x207: 58 rows at indexes 0 to 57, with the end
// row at 58.
TEST(ErrorTables, LibraryRowsInOrderWithoutGaps) {
  std::vector<int> codes;
  for (const VidozeErrorEntry* e = vidozeErrorTable; e->message != nullptr; ++e) {
    codes.push_back(e->code);
  }
  std::vector<int> expected = {0};
  for (int c = 0x200; c <= 0x239; ++c) {
    if (c != 0x207) expected.push_back(c);  // raised, but has no text
  }
  EXPECT_EQ(expected, codes);
  EXPECT_EQ((int32_t)0xFFFFFFFF, vidozeErrorTable[58].code);
  EXPECT_EQ(nullptr, vidozeErrorTable[58].message);
}

}  // namespace
