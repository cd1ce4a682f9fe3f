// kelctl's transport options, password and probe (see kelctl_session.h).
#include "kelctl_session.h"

#include "kelctl_exit.h"
#include "kelctl_report.h"
#include "vidoze_private.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

namespace {

const char kPasswordVariable[] = "KELCTL_PASSWORD";
const char kInsecureVariable[] = "VIDOZE_TLS_INSECURE";

int Usage(const std::string& what) {
  return KelctlUsageError(what);
}

std::string WithoutLineEnd(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// Reads one line from the terminal with echo off.
bool Prompt(const std::string& prompt, std::string* password) {
  fputs(prompt.c_str(), stderr);
  fflush(stderr);
  struct termios saved;
  bool restore = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (restore) {
    struct termios quiet = saved;
    quiet.c_lflag &= ~(tcflag_t)ECHO;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  char line[512];
  bool got = fgets(line, sizeof(line), stdin) != nullptr;
  if (restore) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  fputc('\n', stderr);
  if (got) *password = WithoutLineEnd(line);
  memset(line, 0, sizeof(line));
  return got;
}

// A password others can read is no secret; it is still used (the login
// may be needed now), but the person is told what to mend.
void WarnIfReadableByOthers(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 044) == 0) return;
  fprintf(stderr,
          "kelctl: warning: the password file %s is readable by %s (mode %04o); "
          "chmod 600 it\n",
          path.c_str(), (st.st_mode & 004) ? "others" : "its group",
          (unsigned)(st.st_mode & 07777));
}

// The first line of a regular file: a FIFO or a device in its place must
// neither hold kelctl up past --timeout nor fill its memory.
bool ReadPasswordFile(const std::string& path, std::string* password, std::string* why) {
  vidoze_private::SmallFileRule rule;
  rule.maxBytes = kKelctlMaxPasswordBytes;
  std::string contents, detail;
  if (vidoze_private::ReadSmallFile(path, rule, &contents, &detail) != 0) {
    *why = "the password file " + detail;
    return false;
  }
  if (contents.empty()) {
    *why = "the password file " + path + " is empty";
    return false;
  }
  *password = WithoutLineEnd(contents.substr(0, contents.find('\n')));
  std::fill(contents.begin(), contents.end(), '\0');
  return true;
}

// The password from -f, the environment or the terminal; "" with *why set
// when there is none.
bool GetPassword(const KelctlSession& session, std::string* password, std::string* why) {
  // Before any of it is in memory: a core dump would hold it. Once per
  // process: a worker forked after it keeps it.
  static const int kept = vidoze_private::KeepSecretsPrivate();
  (void)kept;
  if (!session.password.empty()) {
    *password = session.password;
    return true;
  }
  if (!session.passwordFile.empty()) {
    WarnIfReadableByOthers(session.passwordFile);
    return ReadPasswordFile(session.passwordFile, password, why);
  }
  const char* fromEnvironment = getenv(kPasswordVariable);
  if (fromEnvironment != nullptr) {
    *password = fromEnvironment;
    return true;
  }
  if (isatty(STDIN_FILENO) &&
      Prompt("Password for " + session.user + "@" + session.host + ": ", password)) {
    return true;
  }
  *why = std::string("no password: set ") + kPasswordVariable +
         ", give -f FILE or run on a terminal";
  return false;
}

// Copies text into a fixed field of the session record; false when it does not fit.
bool Fill(char* field, size_t size, const std::string& text) {
  if (text.size() >= size) return false;
  memcpy(field, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

int KelctlReadPassword(KelctlSession* session) {
  std::string why;
  if (!GetPassword(*session, &session->password, &why)) return Usage(why);
  return KELCTL_EXIT_OK;
}

int KelctlCheckTransportOptions(const KelctlSession& session) {
  if (!KelctlOverNetwork(session.transport) &&
      (!session.host.empty() || !session.user.empty() || !session.passwordFile.empty())) {
    return Usage("-H, -U and -f go with -T tcp or -T https");
  }
  return KELCTL_EXIT_OK;
}

int KelctlOpenSession(const vidozeInterface* vi, const KelctlSession& session) {
  if (!KelctlOverNetwork(session.transport)) return KelctlCheckTransportOptions(session);
  const bool https = session.transport == KelctlTransport::kHttps;
  std::string name = std::string("-T ") + KelctlTransportName(session.transport);
  ZOVA_TRANSPORT_INFO info;
  memset(&info, 0, sizeof(info));
  vidoze_private::CardAddress card;
  std::string address, why;
  if (!session.host.empty() && !vidoze_private::ParseCardAddress(session.host, &card, &why)) {
    return Usage(why);
  }
  if (!https && card.port != -1) {
    return Usage("-T tcp takes -H HOST without a port: the card's port is fixed");
  }
  info.port = card.port;
  const std::string& host = card.host;
  if (host.empty() || host.size() > VIDOZE_HOST_NAME_MAX) {
    return Usage(name + " needs -H HOST (at most 253 characters)");
  }
  if (!vidoze_private::CardAddressForRecord(host, sizeof(info.szAddress), &address, &why)) {
    // A name that does not resolve is the network's answer, not a usage error.
    fprintf(stderr, "kelctl: %s\n", why.c_str());
    return KELCTL_EXIT_LIBRARY;
  }
  Fill(info.szAddress, sizeof(info.szAddress), address);
  vidozeSetHostName(host.c_str());
  if (session.user.empty() || !Fill(info.szUserName, sizeof(info.szUserName), session.user)) {
    return Usage(name + " needs -U USER (at most 255 characters)");
  }
  std::string password;
  if (!GetPassword(session, &password, &why)) return Usage(why);
  bool fits = Fill(info.szPassword, sizeof(info.szPassword), password);
  std::fill(password.begin(), password.end(), '\0');
  if (!fits) return Usage("the password is longer than 255 characters");

  info.ntvType = VIDOZE_NTVTYPE_HOST;
  if (https) {
    info.sessionType = VIDOZE_SESSION_XML_HTTPS;
    info.supportedType = VIDOZE_SESSION_XML_HTTPS;
    // The progress line of the login belongs on a terminal, not in output
    // a script reads.
    vi->vidozeSetOutputEnable(isatty(STDOUT_FILENO));
  } else {
    info.sessionType = VIDOZE_SESSION_SPCMP_TCP;
    info.supportedType = VIDOZE_SESSION_SPCMP_TCP;
  }
  int result = vi->zovaSetTransportSessionInfo(&info);
  memset(info.szPassword, 0, sizeof(info.szPassword));
  // No probe before the session: the card's first connection tells its
  // port (a card of the older kind refuses the newer one), which saves a
  // connection per card.
  if (result == 0 && !https) vidoze_private::TcpPortUnknown();
  if (result != 0) {
    fprintf(stderr, "kelctl: the library refused the session, error 0x%x\n", (unsigned)result);
    return KELCTL_EXIT_LIBRARY;
  }
  // The library's own warning is a trace line, unseen without -v, while the
  // password goes to whoever answers: the person is told for every card.
  const char* insecure = getenv(kInsecureVariable);
  if (https && insecure != nullptr && strcmp(insecure, "1") == 0) {
    fprintf(stderr,
            "kelctl: warning: %s=1: the certificate of %s is not checked; the password goes "
            "to whoever answers there\n",
            kInsecureVariable, session.host.c_str());
  }
  return KELCTL_EXIT_OK;
}

int KelctlProbe(const vidozeInterface* vi, int argc, char** argv) {
  if (argc != 1) return Usage("usage: probe HOST");
  // The probe takes what fits a session record's address field; its port
  // is fixed, so one written after the host is dropped.
  vidoze_private::CardAddress card;
  std::string address, why;
  if (!vidoze_private::ParseCardAddress(argv[0], &card, &why)) return Usage(why);
  const std::string& host = card.host;
  if (host.size() > VIDOZE_HOST_NAME_MAX) return Usage("probe HOST: at most 253 characters");
  vidozeSetHostName(host.c_str());  // the probe connects by it
  if (!vidoze_private::CardAddressForRecord(host, sizeof(ZOVA_TRANSPORT_INFO::szAddress), &address,
                                            &why)) {
    fprintf(stderr, "kelctl: %s\n", why.c_str());
    return KELCTL_EXIT_LIBRARY;
  }
  unsigned type = 0;
  int result = vi->spcmpTcpGetSupportedTransport(&address[0], &type);
  if (result != 0) {
    KelctlPrintError(vi, result);
    return KELCTL_EXIT_LIBRARY;
  }
  KelctlPrintf("%u %s\n", type, type == VIDOZE_SESSION_XML_HTTPS ? "xml-https" : "spcmp-tcp");
  return KELCTL_EXIT_OK;
}
