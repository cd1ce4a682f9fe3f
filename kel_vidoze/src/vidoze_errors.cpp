// Status texts of the library and of the firmware, and the lookups that turn
// a code into text. The texts are the ones the controller's tools have always
// shown, odd spellings and line ends included: scripts match on them, so they
// stay exactly as they are.
#include <stdio.h>
#include <string.h>

#include "vidoze_errors.h"

// Searched row by row until the row with code 0xFFFFFFFF and a null message, so rows may stand in
// any order and a new row must go above that terminator. A code with no row, 0x207 or 0x23A for
// example, finds nothing. Every other row's code lies from 0 to 0x239.
const VidozeErrorEntry vidozeErrorTable[] = {
    {0, "Operation was completed successfully"},
    {0x200, "An unknown failure ocurred"},
    {0x201, "Vidoze library not initialized"},
    {0x202, "An invalid parameter was passed into function"},
    {0x203, "Invalid NTVTYPE specified"},
    {0x204, "Vidoze library already initialized"},
    {0x205, "Invalid transport type specified"},
    {0x206, "Invalid libkel user"},
    {0x208, "A connection to the KEL controller could not be established"},
    {0x209, "Failed to perform read operation with KEL controller"},
    {0x20A, "Failed to perform write operation with KEL controller"},
    {0x20B, "ERROR: [%15.15s] File: %s, Line %d - Invalid message ID\n"},
    {0x20C, "ERROR: [%15.15s] File: %s, Line %d - Invalid message type\n"},
    {0x20D, "Invalid response message"},
    {0x20E, "Specified user buffer is too small to hold data"},
    {0x20F, "Authentication failed - Invalid user name or password"},
    {0x210, "Invalid CHAP protocol response encountered"},
    {0x211, "CHAP buffer too small"},
    {0x212, "Timeout occurred"},
    {0x213, "Insufficient user privileges to perform operation"},
    {0x214, "TFTP write error encountered"},
    {0x215, "TFTP read error encountered"},
    {0x216, "TFTP local file write error encountered"},
    {0x217, "TFTP local file read error encountered"},
    {0x218, "TFTP write request failed"},
    {0x219, "TFTP read request failed"},
    {0x21A, "Failed to open file"},
    {0x21B, "Failed to load socket library"},
    {0x21C, "Invalid socket library"},
    {0x21D, "Unable to resolve HostName"},
    {0x21E, "Failed to create socket"},
    {0x21F, "Socket read operation failed"},
    {0x220, "Socket write operation failed"},
    {0x221, "Failed to create SSL context object"},
    {0x222, "Failed to create SSL BIO object"},
    {0x223, "Unable to create SSL socket connection"},
    {0x224, "Failed to initialize socket"},
    {0x225, "Failed to login to KEL successfully"},
    {0x226, "Invalid session ID specified"},
    {0x227, "Failed to logout from KEL successfully"},
    {0x228, "Command execution failed"},
    {0x229, "FTP Get operation failed"},
    {0x22A, "FTP Put operation failed"},
    {0x22B, "Failed to initialize FTP interface"},
    {0x22C, "Failed to load SSL library"},
    {0x22D, "Failed to initialize libkel library"},
    {0x22E, "Invalid session ID"},
    {0x22F, "SpcmpObjectName failed"},
    {0x230, "SpcmpObjectIdGet failed"},
    {0x231, "SpcmpObjectIdSet failed"},
    {0x232, "Failed to send SPCMP message to KEL"},
    {0x233, "Invalid transport session info"},
    {0x234, "LAN Proxy error - please make sure your proxy settings are configured correctly"},
    {0x235, "KEL service not currently installed"},
    {0x236, "KEL service is not started"},
    {0x237, "KEL service is starting"},
    {0x238, "KEL controller not present"},
    {0x239, "KEL controller is currently resetting"},
    {(int32_t)0xFFFFFFFF, nullptr},
};

// Searched the same way, but only the null message of the last row stops the search. Shell and
// message-layer codes run from 0x00 to 0x109, and the directory and session groups lie far above
// 0x2FF. So no code here falls in the 0x200 to 0x2FF band that zovaGetErrorMessage sends to the
// library table. Texts are returned unchanged, carriage return and line ends included, so a caller
// prints them as they stand.
const FirmwareErrorEntry err_list[] = {
    // Command shell results
    {0x00, "\rOK\n"},
    {0x01, "UNKNOWN COMMAND\n"},
    {0x02, "OUTPUT ERROR\n"},
    {0x03, "TOO FEW ARGUMENTS\n"},
    {0x04, "UNKNOWN PARAMETER\n"},
    {0x05, "CAN'T LOCK RESOURCE\n"},
    {0x06, "RESOURCE LOCKED\n"},
    {0x07, "USER NOT IN DATABASE\n"},
    {0x08, "WRONG PASSWORD\n"},
    {0x09, "Login incorrect\n"},
    {0x0A, "NOT ACCESSIBLE VIA TELNET CONNECTION\n"},
    {0x0B, "ACCESS DENIED\n"},
    {0x0C, "INVALID ARGUMENT\n"},
    {0x0D, "INVALID GROUP NAME\n"},
    {0x0E, "USER DATABASE FULL\n"},
    {0x0F, "CAN'T CHANGE FACTORY DEFAULT\n"},
    {0x10, "USER ALREADY IN DATABASE\n"},
    {0x11, "CLOSING TELNET CONNECTION\n"},
    {0x12, "USER DATABASE NOT INITIALIZED\n"},
    {0x13, "INVALID COMMAND SHELL CALL\n"},
    {0x14, "INVALID INPUT FILE\n"},
    {0x15, "TFTP ERROR\n"},
    {0x16, "PCI ERROR\n"},
    {0x17, "SERVER IS IN GRAPHICS MODE\n"},
    {0x18, "SYSTEM DATE AND TIME NOT SET\n"},
    {0x19, "OUT OF MEMORY\n"},
    {0x1A, "ACCESS LOCKED\n"},
    {0x1B, "PAGING ERROR\n"},
    {0x1C, "PAGING ALREADY IN PROGRESS\n"},
    {0x1D, "ERROR ACCESSING DEVICE\n"},
    {0x1E, "WRONG NUMBER OF ARGUMENTS\n"},
    {0x1F, "NO SCREEN FOR ASR STORED\n"},
    {0x20, "CAN'T ADD HISTORY MONITOR\n"},
    {0x21, "INVALID IDENTIFIER\n"},
    {0x22, "CANNOT WRITE TO FLASH\n"},
    {0x23, "FIRMWARE FILE INVALID\n"},
    {0x24, "CANNOT READ REGISTER\n"},
    {0x25, "CANNOT UNLOCK RESOURCE\n"},
    {0x26, "TIME OUT\n"},
    {0x27, "SERVER IN TEXT MODE\n"},
    {0x28, "WRONG GRAPHICS MODE\n"},
    {0x29, "CONFIG SPACE LOCKED\n"},
    {0x2A, "MASTER LOCKED\n"},
    {0x2B, "ASB BUS LOCKED\n"},
    {0x2C, "HISTORY MONITORS NOT YET AVAILABLE\n"},
    {0x2D, "NO VALID VALUE FOR THIS FIELD\n"},
    {0x2E, "DIAGNOSTIC TASK ERROR\n"},
    {0x2F, "DIAGNOSTIC TASK IS ALREADY RUNNING\n"},
    {0x30, "NO DIAGNOSTIC TASK RUNNING\n"},
    {0x31, "READ ONLY\n"},
    {0x32, "SNARFING IS NOT AVAILABLE\n"},
    {0x33, "TEXT RESOLUTION OF SERVER CHANGED\n"},
    {0x34, "Module not loaded"},
    {0x35, "IPMI ERROR\n"},
    {0x36, "ERROR IN DIAGNOSTIC FUNCTION\n"},
    {0x37, "Invalid production sector field"},
    {0x38, "No production sector field was specified"},
    {0x39, "Invalid length for production sector entry"},
    {0x3A, "Invalid data for production sector entry"},
    {0x3B, "Field has no data associated with it"},
    {0x3C, "NULL string passed in, nothing to process"},
    {0x3D, "Failure in production sector malloc"},
    {0x3E, "Trying to write a READ ONLY field"},
    {0x3F, "ERROR..d_selftest failure"},
    {0x40, "selection was an invalid subcommand"},
    {0x41, "invalid command line"},
    {0x42, "input string to long for buffer"},
    {0x43, "unknown command"},
    {0x44, "output text truncated"},
    {0x45, "Initialization of HWmonitor failed"},
    {0x46, "HWmonitor marked as dead, must reinit"},
    {0x47, "HWmonitor has not been initialized"},
    {0x48, "ERROR..Feature Verification Failure"},
    {0x49, "ERROR..reading Data Base"},
    {0x4A, "ERROR..writing Data Base"},
    {0x4B, "FWUPD could not get semaphore lock"},
    {0x4C, "FWUPD parsing error in URL"},
    {0x4D, "FWUPD is already in progress"},
    {0x4E, "FWUPD error in starting load or update task"},
    {0x4F, "FWUPD URL is to long"},
    {0x50, "FWUPD error in reading status from DB"},
    {0x51, "FWUPD no valid image was found in ramdisk"},
    {0x52, "FWUPD cannot write status into DB"},
    {0x53, "FWUPD memory is not locked"},
    {0x54, "FWUPD memory is locked"},
    {0x55, "FWUPD unknown return code"},
    {0x56, "ZOVA3 is powered by a non-battery power source, cannot shutdown"},
    {0x57, "ERROR..watchdog is not enabled, cannot force a timeout"},
    {0x58, "ERROR..cannot malloc space for the global sensor table"},
    {0x59, "ERROR..cannot get the hwmon senaphore to read global table"},
    {0x5A, "ERROR..invalid statusVal field"},
    {0x5B, "ERROR..invalid srcType field"},
    {0x5C, "ERROR..invalid srcStatus field"},
    {0x5D, "ERROR..invalid srcState field"},
    {0x5E, "ERROR..invalid sensor index"},
    {0x5F, "ERROR..HWMON is dead, max error count has been exceeded"},
    {0x60, "ERROR..erasing flash failed"},
    {0x61, "SERIAL PORT CONNECTION FAIL"},
    {0x62, "UNSUPPORTED COMMAND\n"},
    {0x63, "user rights insufficient to execute command"},
    {0x64, "command class has been disabled"},
    // Controller message-layer results
    {0xE0, "SPCMP: generice error"},
    {0xE1, "SPCMP: can't allocate buffer"},
    {0xE2, "SPCMP: out of buffers"},
    {0xE3, "SPCMP: checksum size too big"},
    {0xE4, "SPCMP: null message data"},
    {0xE5, "SPCMP: invalid packet type"},
    {0xE6, "SPCMP: device id not found"},
    {0xE7, "SPCMP: device id not found"},
    {0xE8, "SPCMP: invalid flags"},
    {0xE9, "SPCMP: message too big"},
    {0xEA, "SPCMP: invalid message buffer entry"},
    {0xEB, "SPCMP: invalid request"},
    {0xEC, "SPCMP: invalid checksum"},
    {0xED, "SPCMP: invalid message size"},
    {0xEE, "SPCMP: invalid write message"},
    {0xEF, "SPCMP: invalid read message"},
    {0xF0, "SPCMP: message too large"},
    {0xF1, "SPCMP: message too large"},
    {0xF2, "SPCMP: message too large"},
    {0xF3, "SPCMP: database error"},
    {0xF4, "SPCMP: write permission denied"},
    {0xF5, "SPCMP: read permission denied"},
    {0xF6, "SPCMP: invalid object type"},
    {0xF7, "SPCMP: invalid object type"},
    {0xF8, "SPCMP: invalid group size"},
    {0xF9, "SPCMP: error setting property"},
    {0xFA, "SPCMP: error getting property"},
    {0xFB, "SPCMP: error executing command"},
    {0xFC, "SPCMP: allocation error"},
    {0xFD, "SPCMP: allocation error"},
    {0xFE, "SPCMP: invalid group"},
    {0xFF, "SPCMP: invalid column"},
    {0x100, "SPCMP: output too large"},
    {0x101, "SPCMP: memory overrun"},
    {0x102, "SPCMP: memory overrrun"},
    {0x103, "SPCMP: command line too large"},
    {0x104, "SPCMP: could not set string value"},
    {0x105, "SPCMP: could not set index value"},
    {0x106, "SPCMP: could not get string"},
    {0x107, "SPCMP: could not get index"},
    {0x108, "SPCMP: user not found"},
    {0x109, "SPCMP: cannot delete last user"},
    // Directory login results
    {0x40090001, "Login fails. Make sure your user name, domain, KEL configuration, and password are correct."},
    {0x40090002, "Login fails. Make sure your networking setting and connection is good."},
    {0x40090003, "Login fails. Make sure Active Directory Authentication feature is enabled in your KEL."},
    {0x40090004, "Login fails. Make sure your user name, domain, KEL configuration, and password are correct."},
    {0x40090005, "Login fails. Make sure your user name, domain, KEL configuration, and password are correct."},
    {0x40090006, "Login fails. Make sure your networking setting and connection is good."},
    {0x40090007, "Login fails. Make sure your user name, domain, KEL configuration, and password are correct."},
    {0x40090008, "Login fails. Make sure your user name, domain, KEL configuration, and password are correct."},
    {0x40090009, "Login fails. Make sure your user name, domain, KEL configuration, and password are correct."},
    // Session results
    {0x140000, "Session cache full."},
    {0x140001, "Interface not valid for given IP address"},
    {0x140002, "Invalid login."},
    {0x140003, "Session not valid for given IP address"},
    {0x140004, "Invalid password (LOCALKEL)"},
    {0x140005, "Invalid username (LOCALKEL)"},
    {0x140008, "Session has not yet been marked valid."},
    {(CMD_SHELL_ERROR_TYPE)0xFFFFFFFF, nullptr},
};

// The count includes the terminator, so adding or removing a row without also changing
// VIDOZE_ERROR_TABLE_ROWS stops the build.
static_assert(sizeof(vidozeErrorTable) / sizeof(vidozeErrorTable[0]) == VIDOZE_ERROR_TABLE_ROWS,
              "58 library texts and the terminator");
// The same guard for the firmware table, against FIRMWARE_ERROR_TABLE_ROWS.
static_assert(sizeof(err_list) / sizeof(err_list[0]) == FIRMWARE_ERROR_TABLE_ROWS,
              "159 firmware texts and the terminator");

namespace {

// Codes from kFirstLibraryCode through kLastLibraryCode, both ends included, are looked up as the
// library's own; every other int, negative ones too, is treated as a firmware code.
const int kFirstLibraryCode = 0x200;
const int kLastLibraryCode = 0x2FF;

// Returns the matching row's text, or nullptr when no row matches; the text is a string literal,
// so the pointer stays valid for the life of the process.
const char* LibraryErrorString(int code) {
  // The loop stops at whichever comes first, the terminator's code or a null message, so the
  // terminator row itself is never compared with code.
  for (const VidozeErrorEntry* e = vidozeErrorTable;
       e->code != (int32_t)0xFFFFFFFF && e->message != nullptr; ++e) {
    // The first matching row wins; since no code appears twice in the table, row order does not
    // change the result.
    if (e->code == code) {
      // The row's own literal is returned, not a copy.
      return e->message;
    }
  }
  // zovaGetErrorMessage turns this into its "Unknown transport error code" text.
  return nullptr;
}

}  // namespace

extern "C" {

// Returns a text for any firmware code and never nullptr: the matching row's message, or the
// fallback below when no row matches. Both live in constant static storage, so callers must not
// write through the result and need not free it.
VIDOZE_API const char* GetFirmwareErrorString(CMD_SHELL_ERROR_TYPE code) {
  // The fallback text is in place from the start rather than copied in on
  // every miss, so concurrent callers never write shared memory.
  static const char buf[40] = "UNTRANSLATED ERROR\n";
  // The message is tested before the body runs, so the terminator row is never compared with code;
  // a code equal to the terminator's value gets the fallback like any other unknown code.
  for (const FirmwareErrorEntry* e = err_list; e->message != nullptr; ++e) {
    if (e->code == code) {
      return e->message;
    }
  }
  // Every miss returns this same constant buffer.
  return buf;
}

// Fills text with a readable message for any code and returns VIDOZE_OK. Only a null buffer, or
// one smaller than VIDOZE_ERROR_TEXT_MIN, is refused; it gets VIDOZE_ERR_INVALID_PARAMETER and
// text is left untouched.
VIDOZE_API int zovaGetErrorMessage(int code, char* text, unsigned textSize) {
  if (text == nullptr || textSize < VIDOZE_ERROR_TEXT_MIN) {
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  // Zeroing the whole buffer first keeps text[textSize - 1] at zero. The strncpy below relies on
  // that: it copies at most textSize - 1 bytes and adds no terminator of its own when the message
  // is that long or longer.
  memset(text, 0, textSize);
  // Example: code 0xF4 is below 0x200, so text becomes "Firmware: [0x000000f4] SPCMP: write
  // permission denied". Code 0x40090002 is above 0x2FF and takes the same path. snprintf cuts a
  // text too long for textSize and still ends it with a zero.
  if (code < kFirstLibraryCode || code > kLastLibraryCode) {
    snprintf(text, textSize, "Firmware: [0x%08x] %s", (unsigned)code,
             GetFirmwareErrorString(code));
    // Every firmware code, known or not, ends here with a text, since GetFirmwareErrorString never
    // returns nullptr.
    return VIDOZE_OK;
  }
  // Example: 0x20F lies in the library band and finds "Authentication failed - Invalid user name
  // or password", which is copied without the Firmware prefix.
  const char* message = LibraryErrorString(code);
  if (message != nullptr) {
    strncpy(text, message, textSize - 1);
  } else {
    // A library-band code with no row, 0x207 for example, gives "Unknown transport error code
    // [0x00000207]" rather than an empty text.
    snprintf(text, textSize, "Unknown transport error code [0x%08x]", (unsigned)code);
  }
  // VIDOZE_OK here only means a text was written; it says nothing about whether code was known.
  return VIDOZE_OK;
}

}  // extern "C"
