// The network transport beside the serial path, as a program using the
// library sees them: request round trips (one command each) and a file put
// and fetched (16 MB by default).
//
//   serial: kelsvc on the simulator's pseudo-terminal; files as TFTP in SPCMP
//   tcp:    SPCMP over TCP to the simulator's network face, a connection and
//           a CHAP login per request; files by FTP with a real FTP server
//
//   tests/support/in_net_ns.sh build/bin/net_bench [--requests N] [--size BYTES]
//
// Runs in private mount, PID and network namespaces: the service needs
// /var/run/kelsvc for itself, the card listens at 127.0.0.5 on its fixed
// ports and the FTP server at 127.0.0.6 port 21.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "proc_util.h"
#include "service_paths.h"
#include "vidoze.h"

namespace {

const char kDir[] = "/run/net_bench";
const char kPty[] = "/run/net_bench/pty";
const char kSocket[] = KEL_SERVICE_SOCKET;
const char kCard[] = "127.0.0.5";
const char kFtp[] = "127.0.0.6";

double NowSec() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string Path(const std::string& name) { return std::string(kDir) + "/" + name; }

void RoundTrips(const vidozeInterface* vi, const char* label, int count) {
  std::vector<double> us;
  char answer[1024];
  int failures = 0;
  double start = NowSec();
  for (int i = 0; i < count; ++i) {
    int status = -1;
    double t = NowSec();
    int rc = vi->spcmpObjectName(VIDOZE_NTVTYPE_HOST, (char*)"getniccfg", answer,
                                 sizeof(answer), &status);
    us.push_back((NowSec() - t) * 1e6);
    if (rc != 0 || status != 0) ++failures;
  }
  double total = NowSec() - start;
  std::sort(us.begin(), us.end());
  printf("%-7s round trip (getniccfg): median %7.0f us, p99 %7.0f us, %6.0f requests/s%s\n",
         label, us[us.size() / 2], us[us.size() * 99 / 100], count / total,
         failures ? " (some failed!)" : "");
}

void Files(const vidozeInterface* vi, const char* label, const std::string& content) {
  std::string up = Path(std::string(label) + "-up.bin");
  std::string down = Path(std::string(label) + "-down.bin");
  kt::WriteFile(up, content);
  double t = NowSec();
  int put = vi->zovaPutFile(VIDOZE_NTVTYPE_HOST, (char*)up.c_str(), (char*)"bench.bin");
  double putSec = NowSec() - t;
  t = NowSec();
  int get = vi->zovaGetFile(VIDOZE_NTVTYPE_HOST, (char*)down.c_str(), (char*)"bench.bin");
  double getSec = NowSec() - t;
  bool same = get == 0 && kt::ReadFile(down) == content;
  double kib = content.size() / 1024.0;
  printf("%-7s put   %zu bytes: %8.1f KiB/s (%.2f s)%s\n", label, content.size(), kib / putSec,
         putSec, put ? " FAILED" : "");
  printf("%-7s fetch %zu bytes: %8.1f KiB/s (%.2f s)%s\n", label, content.size(), kib / getSec,
         getSec, same ? "" : " FAILED or differs");
}

}  // namespace

int main(int argc, char** argv) {
  int requests = 200;
  size_t size = 16u << 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--requests") == 0) requests = atoi(argv[i + 1]);
    if (strcmp(argv[i], "--size") == 0) size = (size_t)atoll(argv[i + 1]);
  }
  if (requests < 1) requests = 1;
  mkdir(kDir, 0700);
  mkdir(Path("card").c_str(), 0700);
  mkdir(Path("ftp").c_str(), 0700);

  pid_t sim = kt::Spawn({"python3", kt::SourcePath("tools/kelsim.py"), "--link", kPty, "--net",
                         "--object", std::string("16:2=") + kCard, "--log", "/dev/null",
                         "--tftp-dir", Path("card"), "--timeout-s", "1800"},
                        Path("sim.out"));
  pid_t ftp = kt::Spawn({"/usr/bin/python3", "-m", "pyftpdlib", "-i", kFtp, "-p", "21", "-d",
                         Path("ftp"), "-u", "kelftp", "-P", "kelftp", "-w"},
                        Path("ftp.log"));
  pid_t svc = -1;
  if (kt::WaitFor([] { return kt::FileExists(kPty); }, 15000)) {
    // -f for a foreground service; its trace goes to the file, as quiet as a daemon.
    svc = kt::Spawn({kt::BinPath("kelsvc"), "-f", "-d", kPty}, Path("svc.out"));
  }
  if (svc < 0 || !kt::WaitFor([] { return kt::FileExists(kSocket); }, 15000)) {
    fprintf(stderr, "net_bench: simulator or service did not start (run as root under "
                    "tests/support/in_net_ns.sh)\n");
    kt::Kill(svc);
    kt::Kill(ftp);
    kt::Kill(sim);
    return 1;
  }
  std::string content(size, '\0');
  std::mt19937 random(1);
  for (auto& c : content) c = (char)random();

  const vidozeInterface* vi = vidozeGetInterface(VIDOZE_USER_SIGNATURE);
  printf("%d requests, file of %zu bytes\n", requests, size);
  if (vi->vidozeInit() == 0) {
    RoundTrips(vi, "serial", requests);
    Files(vi, "serial", content);
    vi->vidozeUninit();
  }
  ZOVA_TRANSPORT_INFO info;
  memset(&info, 0, sizeof(info));
  info.ntvType = VIDOZE_NTVTYPE_HOST;
  info.sessionType = VIDOZE_SESSION_SPCMP_TCP;
  info.supportedType = VIDOZE_SESSION_SPCMP_TCP;
  snprintf(info.szAddress, sizeof(info.szAddress), "%s", kCard);
  snprintf(info.szUserName, sizeof(info.szUserName), "admin");
  snprintf(info.szPassword, sizeof(info.szPassword), "admin");
  if (vi->zovaSetTransportSessionInfo(&info) == 0 && vi->vidozeInit() == 0) {
    RoundTrips(vi, "tcp", requests);
    Files(vi, "tcp", content);
    vi->vidozeUninit();
  }
  kt::Kill(svc);
  kt::Kill(ftp);
  kt::Kill(sim);
  return 0;
}
