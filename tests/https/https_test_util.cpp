/*
 * Launches Python peers under python3 and waits until their output file shows they listen. It also
 * reads back the simulator's request log, pulls fields out of its JSON lines, fills a session
 * record for the XML transport, and asks openssl for a certificate fingerprint. Peer owns one
 * child PID and its port. WebCard adds the simulator's fixed arguments and a new output file per
 * start.
 */
#include "https_test_util.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>

#include "os_common_svc.h"
#include "proc_util.h"

namespace ht {

namespace {

const int kStartMs = 30000;  // the certificates are made first

// True only once the file begins with "ready" and a number: "ready 8443" sets port 8443. A partly
// written file fails the parse, so WaitFor polls again.
bool ReadyPort(const std::string& path, int* port) {
  std::istringstream in(kt::ReadFile(path));
  std::string word;
  return (in >> word >> *port) && word == "ready";
}

}  // namespace

void LogEverything() {
  // All bits of level and component are set, so no trace line is filtered out.
  tracelog.SetTraceLevel(0xFFFFFFFF);
  tracelog.SetComponent(0xFFFFFFFF);
  tracelog.SetLogTarget(1);
}

bool Peer::Start(const std::vector<std::string>& argv, const std::string& outFile,
                 const std::vector<std::string>& env) {
  std::vector<std::string> all = {"python3"};
  all.insert(all.end(), argv.begin(), argv.end());
  m_pid = kt::Spawn(all, outFile, env);
  // On a timeout m_pid stays set, so Stop or the destructor still kills the child.
  if (m_pid > 0 && kt::WaitFor([&] { return ReadyPort(outFile, &m_port); }, kStartMs)) {
    return true;
  }
  fprintf(stderr, "%s did not get ready; it said:\n%s\n", argv[0].c_str(),
          kt::ReadFile(outFile).c_str());
  return false;
}

void Peer::Stop() {
  if (m_pid > 0) {
    kt::Kill(m_pid);
    // Setting -1 makes a second Stop, such as the destructor's, do nothing.
    m_pid = -1;
  }
}

bool WebCard::Start(const std::string& dir, const std::vector<std::string>& args, int port,
                    const std::string& certDir) {
  m_dir = dir;
  std::vector<std::string> argv = {kt::SourcePath("tools/kelsim_https.py"),
                                   "--port",
                                   std::to_string(port),
                                   "--cert-dir",
                                   certDir.empty() ? dir + "/certs" : certDir,
                                   "--requests",
                                   dir + "/requests.jsonl",
                                   "--log",
                                   dir + "/card.log",
                                   "--tftp-dir",
                                   dir + "/card",
                                   "--timeout-s",
                                   "300"};
  // The caller's arguments come after the fixed ones.
  argv.insert(argv.end(), args.begin(), args.end());
  kt::Run({"mkdir", "-p", dir + "/card"});
  // The counter gives each start its own output file, keeping each run's output separate.
  return Peer::Start(argv, dir + "/card.out." + std::to_string(++m_starts));
}

std::vector<std::string> WebCard::Requests() const {
  std::vector<std::string> out;
  std::ifstream f(m_dir + "/requests.jsonl");
  // A missing log yields an empty list.
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

std::string JsonField(const std::string& line, const std::string& name) {
  // Matches the colon-and-space separator that Python's json module writes by default.
  std::string key = "\"" + name + "\": ";
  size_t at = line.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  // For {"len": 5} and name len, the text up to the next ',' or '}' is "5". With neither present,
  // npos takes the rest of the line.
  if (line[at] != '"') return line.substr(at, line.find_first_of(",}", at) - at);
  std::string out;
  // Reading stops at the first unescaped quote. \r and \n become control characters, and any other
  // escaped character is taken literally, so \" gives ".
  for (size_t i = at + 1; i < line.size() && line[i] != '"'; ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      char c = line[++i];
      if (c == 'r') out += '\r';
      else if (c == 'n') out += '\n';
      else if (c == 'u') { out += (char)std::stoi(line.substr(i + 1, 4), nullptr, 16); i += 4; }
      else out += c;
    } else {
      out += line[i];
    }
  }
  return out;
}

ZOVA_TRANSPORT_INFO XmlSession(const std::string& address, int port,
                               const std::string& password) {
  ZOVA_TRANSPORT_INFO info;
  memset(&info, 0, sizeof(info));
  info.ntvType = 3;
  info.sessionType = VIDOZE_SESSION_XML_HTTPS;
  // Each snprintf cuts the text to its field and ends it with a zero. The earlier memset leaves
  // every unset field zero.
  snprintf(info.szAddress, sizeof(info.szAddress), "%s", address.c_str());
  snprintf(info.szUserName, sizeof(info.szUserName), "admin");
  snprintf(info.szPassword, sizeof(info.szPassword), "%s", password.c_str());
  info.port = port;
  return info;
}

std::string Fingerprint(const std::string& certFile) {
  kt::RunResult r = kt::Run({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", certFile});
  // Keeps the text after the first '='. The result is "" when openssl printed none, for instance
  // on failure.
  size_t eq = r.out.find('=');
  if (eq == std::string::npos) return "";
  std::string fp = r.out.substr(eq + 1);
  while (!fp.empty() && (fp.back() == '\n' || fp.back() == '\r')) fp.pop_back();
  return fp;
}

}  // namespace ht
