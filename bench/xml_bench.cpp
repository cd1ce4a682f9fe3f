// XML-over-HTTPS benchmark: command round trips and put/fetch throughput of
// a file (16 MB by default) through the library's table, against the
// simulator's HTTPS face (tools/kelsim_https.py) on 127.0.0.1, then on ::1.
//
//   tests/support/in_net_ns.sh build/bin/xml_bench [--size BYTES] [--commands N]
//
// Works in /run/xml_bench (a private tmpfs under the namespace wrapper).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "vidoze.h"

namespace {

const char kDir[] = "/run/xml_bench";

double NowSec() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

std::string Path(const std::string& name) { return std::string(kDir) + "/" + name; }

// Starts the simulator on address; its port once it prints "ready PORT", or 0.
int StartCard(const char* address, pid_t* pid) {
  std::string out = Path("card.out");
  remove(out.c_str());
  fflush(stdout);  // or the child's freopen writes the parent's pending lines again
  *pid = fork();
  if (*pid == 0) {
    // Without its output file the port could not be read back; give up.
    if (!freopen(out.c_str(), "w", stdout) || !freopen(Path("card.log").c_str(), "w", stderr)) {
      _exit(127);
    }
    std::string script = std::string(KEL_SOURCE_DIR) + "/tools/kelsim_https.py";
    execlp("python3", "python3", script.c_str(), "--address", address, "--port", "0", "--cert-dir",
           Path("certs").c_str(), "--tftp-dir", Path("card").c_str(), "--user", "admin",
           "--password", "bench", "--timeout-s", "0", (char*)nullptr);
    _exit(127);
  }
  for (int i = 0; i < 600; ++i) {
    std::ifstream f(out);
    std::string word;
    int port = 0;
    if (f >> word >> port && word == "ready") return port;
    usleep(50000);
  }
  return 0;
}

bool WriteRandom(const std::string& path, size_t size) {
  std::mt19937 rng(7);
  std::string data(size, '\0');
  for (char& c : data) c = (char)rng();
  std::ofstream f(path, std::ios::binary);
  f.write(data.data(), (std::streamsize)data.size());
  return (bool)f;
}

bool SameFiles(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::stringstream sa, sb;
  sa << fa.rdbuf();
  sb << fb.rdbuf();
  return sa.str() == sb.str();
}

// The round trips and the file put and fetched against a card on address.
int Bench(const char* address, size_t size, int commands) {
  pid_t card = -1;
  int port = StartCard(address, &card);
  if (port == 0) {
    fprintf(stderr, "xml_bench: the simulator did not start (see %s)\n", Path("card.log").c_str());
    if (card > 0) kill(card, SIGKILL);
    return 1;
  }
  setenv("SSL_CERT_FILE", Path("certs/ca.pem").c_str(), 1);
  const vidozeInterface* vi = vidozeGetInterface(VIDOZE_USER_SIGNATURE);
  ZOVA_TRANSPORT_INFO info;
  memset(&info, 0, sizeof(info));
  info.ntvType = 3;
  info.sessionType = VIDOZE_SESSION_XML_HTTPS;
  strcpy(info.szAddress, address);
  strcpy(info.szUserName, "admin");
  strcpy(info.szPassword, "bench");
  info.port = port;
  vi->vidozeSetOutputEnable(0);
  int rc = vi->zovaSetTransportSessionInfo(&info);
  if (rc == 0) rc = vi->vidozeInit();
  if (rc != 0) {
    fprintf(stderr, "xml_bench: vidozeInit failed, 0x%x\n", (unsigned)rc);
    kill(card, SIGKILL);
    waitpid(card, nullptr, 0);
    return 1;
  }

  char answer[1024];
  int status = 0;
  double start = NowSec();
  for (int i = 0; i < commands && rc == 0; ++i) {
    rc = vi->spcmpObjectName(3, (char*)"getniccfg", answer, sizeof(answer), &status);
  }
  double perCommand = (NowSec() - start) / commands;

  std::string local = Path("file.bin"), back = Path("back.bin");
  WriteRandom(local, size);
  start = NowSec();
  int put = vi->zovaPutFile(3, &local[0], (char*)"file.bin");
  double putSec = NowSec() - start;
  start = NowSec();
  int fetch = vi->zovaGetFile(3, &back[0], (char*)"file.bin");
  double fetchSec = NowSec() - start;
  bool same = SameFiles(local, back);
  vi->vidozeUninit();
  kill(card, SIGTERM);
  waitpid(card, nullptr, 0);

  double mb = (double)size / (1 << 20);
  printf("XML over HTTPS against tools/kelsim_https.py on %s\n", address);
  printf("command round trip (getniccfg), %d commands: %.2f ms each, %.0f per second%s\n",
         commands, perCommand * 1000, 1 / perCommand, rc == 0 ? "" : " (FAILED)");
  printf("put   %.1f MB: %.2f s, %.2f MB/s%s\n", mb, putSec, mb / putSec, put == 0 ? "" : " (FAILED)");
  printf("fetch %.1f MB: %.2f s, %.2f MB/s%s\n", mb, fetchSec, mb / fetchSec,
         fetch == 0 && same ? "" : " (FAILED)");
  return rc == 0 && put == 0 && fetch == 0 && same ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  size_t size = 16u << 20;
  int commands = 500;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--size") == 0) size = strtoul(argv[i + 1], nullptr, 0);
    if (strcmp(argv[i], "--commands") == 0) commands = atoi(argv[i + 1]);
  }
  mkdir(kDir, 0700);
  mkdir(Path("card").c_str(), 0700);
  int failed = 0;
  for (const char* address : {"127.0.0.1", "::1"}) failed |= Bench(address, size, commands);
  return failed;
}
