// Host side of the library on Linux: signal hook, time of day, host name,
// operating-system name and type, file streams.
#include "zova_os.h"

#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <time.h>

#include <string>

#include "os_common_svc.h"

std::atomic<int> vidozeDebugLevel{0};

namespace {

const unsigned kNameMax = VIDOZE_HOST_TEXT_SIZE - 1;  // 254 characters and a NUL

// The distribution's own release files, tried in this order.
const char* const kReleaseFiles[] = {"/etc/redhat-release", "/etc/SuSE-release"};
// Current distributions describe themselves here instead.
const char* const kOsReleaseFiles[] = {"/etc/os-release", "/usr/lib/os-release"};

const char kPrettyName[] = "PRETTY_NAME=";

FILE* OpenUnder(const char* root, const char* path) {
  std::string full = std::string(root) + path;
  return fopen(full.c_str(), "r");
}

// Reads the first line, without its line feed, into out (kNameMax + 1
// bytes). A line longer than kNameMax characters gives the empty string.
void ReadFirstLine(FILE* file, char* out) {
  unsigned n = 0;
  int c;
  while ((c = fgetc(file)) != EOF && c != '\n') {
    if (n == kNameMax) {
      n = 0;
      break;
    }
    out[n++] = (char)c;
  }
  out[n] = '\0';
}

// Removes the quotes and backslash escapes of an os-release value.
std::string Unquote(const std::string& raw) {
  std::string value = raw;
  if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') &&
      value.back() == value[0]) {
    value = value.substr(1, value.size() - 2);
  }
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      ++i;
    }
    out += value[i];
  }
  return out;
}

// PRETTY_NAME of an os-release file, with the same length rule as the
// release files (longer than kNameMax gives the empty string).
bool ReadPrettyName(FILE* file, char* out) {
  char line[1024];
  while (fgets(line, sizeof(line), file) != nullptr) {
    if (strncmp(line, kPrettyName, sizeof(kPrettyName) - 1) != 0) {
      continue;
    }
    std::string raw(line + sizeof(kPrettyName) - 1);
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) {
      raw.pop_back();
    }
    std::string value = Unquote(raw);
    if (value.size() > kNameMax) {
      value.clear();
    }
    memcpy(out, value.c_str(), value.size() + 1);
    return true;
  }
  return false;
}

}  // namespace

int zovaGetOsNameFrom(const char* root, char* name) {
  if (name == nullptr || root == nullptr) {
    return VIDOZE_ERR_UNKNOWN;
  }
  char text[VIDOZE_HOST_TEXT_SIZE];
  for (const char* path : kReleaseFiles) {
    FILE* file = OpenUnder(root, path);
    if (file != nullptr) {
      ReadFirstLine(file, text);
      fclose(file);
      memcpy(name, text, strlen(text) + 1);
      return VIDOZE_OK;
    }
  }
  for (const char* path : kOsReleaseFiles) {
    FILE* file = OpenUnder(root, path);
    if (file == nullptr) {
      continue;
    }
    bool found = ReadPrettyName(file, text);
    fclose(file);
    if (found) {
      memcpy(name, text, strlen(text) + 1);
      return VIDOZE_OK;
    }
  }
  return VIDOZE_ERR_UNKNOWN;  // name stays as it was
}

void zovaCopyHostName(const char* nodeName, char* name) {
  strncpy(name, nodeName, kNameMax);
  name[kNameMax] = '\0';
}

extern "C" {

void vidoze_sig_handler(int signalNumber) {
  switch (signalNumber) {
    case SIGHUP:
    case SIGINT:
    case SIGQUIT:
    case SIGTERM:
      vidozeUninit();
      return;
    case SIGUSR1: {
      int level = vidozeDebugLevel.load() == 0 ? (int)0xFFFFFFFF : 0;
      vidozeDebugLevel.store(level);
      tracelog.SetTraceLevel((unsigned)level);
      break;
    }
    default:
      break;
  }
  signal(signalNumber, vidoze_sig_handler);
}

// Routes SIGPIPE here, so a write to a connection whose other end has gone
// fails with an error instead of ending the process.
int vidozeOsInit(void) {
  signal(SIGPIPE, vidoze_sig_handler);
  return 0;
}

int vidozeOsUninit(void) { return 0; }

VIDOZE_API int zovaGetOsTime(unsigned* seconds, int* offset) {
  if (seconds == nullptr || offset == nullptr) {
    return VIDOZE_ERR_UNKNOWN;
  }
  struct timeval now;
  if (gettimeofday(&now, nullptr) != 0 || now.tv_sec == 0) {
    return VIDOZE_ERR_UNKNOWN;
  }
  tzset();
  *seconds = (unsigned)now.tv_sec;
  *offset = (int)-timezone;  // standard time; daylight saving is not applied
  return VIDOZE_OK;
}

VIDOZE_API int zovaGetOsHostname(char* name) {
  struct utsname info;
  if (name == nullptr || uname(&info) != 0) {
    return -1;
  }
  zovaCopyHostName(info.nodename, name);
  return 0;
}

VIDOZE_API int zovaGetOsName(char* name) { return zovaGetOsNameFrom("", name); }

VIDOZE_API int zovaOsIs64Bit(void) {
  struct utsname info;
  if (uname(&info) != 0) {
    return 0;
  }
  return strcmp(info.machine, "x86_64") == 0 ? 1 : 0;
}

VIDOZE_API int zovaGetOsType(int* type) {
  if (type == nullptr) {
    return VIDOZE_ERR_UNKNOWN;
  }
  *type = 2 | (zovaOsIs64Bit() == 1 ? 1 : 0);
  return VIDOZE_OK;
}

FILE* zovaOsOpenFile(char* path, char* mode) {
  if (path == nullptr || mode == nullptr) {
    return nullptr;
  }
  return fopen(path, mode);
}

int zovaOsCloseFile(FILE* file) {
  if (file == nullptr) {
    return EOF;
  }
  return fclose(file);
}

int zovaOsReadFile(FILE* file, char* buffer, int length) {
  if (file == nullptr || buffer == nullptr || length < 0) {
    return -1;
  }
  size_t n = fread(buffer, 1, (size_t)length, file);
  if (n < (size_t)length && ferror(file)) {
    return -1;
  }
  return (int)n;
}

int zovaOsWriteFile(FILE* file, char* buffer, int length) {
  if (file == nullptr || buffer == nullptr || length < 0) {
    return -1;
  }
  return (int)fwrite(buffer, 1, (size_t)length, file);
}

}  // extern "C"
