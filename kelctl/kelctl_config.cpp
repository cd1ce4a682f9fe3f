#include "kelctl_config.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>

namespace {

const char kSystemFile[] = "/etc/kelctl.conf";
const char kSystemFileVariable[] = "KELCTL_SYSTEM_CONFIG";
const long kMaxFanout = 1024;
const long kMaxTimeout = 1000000;  // as --timeout takes it

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

bool NumberIn(const std::string& text, long min, long max) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  long n = strtol(text.c_str(), nullptr, 10);
  return n >= min && n <= max;
}

std::string SystemPath() {
  const char* path = getenv(kSystemFileVariable);
  return path != nullptr && path[0] != '\0' ? path : kSystemFile;
}

// XDG's rule: $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
std::string UserPath() {
  const char* xdg = getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/kelctl/config";
  const char* home = getenv("HOME");
  if (home == nullptr || home[0] == '\0') return "";
  return std::string(home) + "/.config/kelctl/config";
}

// The setting `key` names, or null for a key this file does not know.
KelctlSetting* SettingFor(KelctlConfig* config, const std::string& key) {
  if (key == "transport") return &config->transport;
  if (key == "user") return &config->user;
  if (key == "password_file") return &config->passwordFile;
  if (key == "fanout") return &config->fanout;
  if (key == "timeout") return &config->timeout;
  return nullptr;
}

bool ValidValue(const std::string& key, const std::string& value) {
  if (key == "transport") return value == "serial" || value == "tcp" || value == "https";
  if (key == "fanout") return NumberIn(value, 1, kMaxFanout);
  if (key == "timeout") return NumberIn(value, 0, kMaxTimeout);
  return !value.empty();
}

// One line of a file: a section head, a key = value, or a group's list.
bool ReadLine(const std::string& line, const std::string& where, std::string* group,
              KelctlConfig* config, std::string* why) {
  if (line[0] == '[') {
    std::string head = line.back() == ']' ? Trim(line.substr(1, line.size() - 2)) : "";
    if (head.compare(0, 6, "group ") != 0 || Trim(head.substr(6)).empty() ||
        Trim(head.substr(6)).find_first_of(" \t,[]@") != std::string::npos) {
      *why = where + ": a section is [group NAME]";
      return false;
    }
    *group = Trim(head.substr(6));
    // A later file's group of the same name replaces the earlier one.
    KelctlSetting& g = config->groups[*group];
    if (g.origin.empty()) config->groupOrder.push_back(*group);
    g = KelctlSetting{"", where};
    return true;
  }
  if (!group->empty()) {
    KelctlSetting& g = config->groups[*group];
    g.value += (g.value.empty() ? "" : ",") + line;
    return true;
  }
  size_t equals = line.find('=');
  std::string key = Trim(line.substr(0, equals));
  std::string value = equals == std::string::npos ? "" : Trim(line.substr(equals + 1));
  KelctlSetting* setting = SettingFor(config, key);
  if (equals == std::string::npos || setting == nullptr) {
    *why = where + ": unknown setting '" + key +
           "' (transport, user, password_file, fanout, timeout, [group NAME])";
    return false;
  }
  if (!ValidValue(key, value)) {
    *why = where + ": bad value for " + key;
    return false;
  }
  *setting = KelctlSetting{value, where};
  return true;
}

bool ReadFile(const std::string& path, KelctlConfig* config, std::string* why) {
  std::ifstream file(path);
  if (!file) {
    if (errno == ENOENT || errno == ENOTDIR) return true;
    // Another user's HOME (su, setpriv) or a system file kept from this
    // user: kelctl goes on without it, and kelctl config says so.
    if (errno == EACCES) {
      config->unreadable.push_back(path);
      return true;
    }
    *why = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  config->files.push_back(path);
  std::string group;
  int number = 0;
  for (std::string line; std::getline(file, line);) {
    ++number;
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (!ReadLine(line, path + ":" + std::to_string(number), &group, config, why)) return false;
  }
  return true;
}

void PrintSetting(const char* key, const KelctlSetting& s, const char* otherwise) {
  std::string value = s.value.empty() ? otherwise : s.value;
  std::string origin = s.origin.empty() ? "default" : s.origin;
  printf("%-14s = %-24s # %s\n", key, value.c_str(), origin.c_str());
}

}  // namespace

bool KelctlLoadConfig(KelctlConfig* config, std::string* why) {
  if (!ReadFile(SystemPath(), config, why)) return false;
  std::string user = UserPath();
  return user.empty() || ReadFile(user, config, why);
}

void KelctlPrintConfig(const KelctlConfig& config) {
  printf("# files: %s (system), %s (user)\n", SystemPath().c_str(),
         UserPath().empty() ? "none: no HOME" : UserPath().c_str());
  for (const std::string& file : config.files) printf("# read: %s\n", file.c_str());
  for (const std::string& file : config.unreadable) {
    printf("# not readable for this user: %s\n", file.c_str());
  }
  PrintSetting("transport", config.transport, "serial");
  PrintSetting("user", config.user, "(none)");
  PrintSetting("password_file", config.passwordFile, "(none: KELCTL_PASSWORD or a prompt)");
  PrintSetting("fanout", config.fanout, "16");
  PrintSetting("timeout", config.timeout, "90 over the network, else none; 0: none");
  for (const std::string& name : config.groupOrder) {
    const KelctlSetting& g = config.groups.at(name);
    printf("[group %s] %s # %s\n", name.c_str(), g.value.c_str(), g.origin.c_str());
  }
}

bool KelctlPrivateFile(const std::string& path, std::string* why) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return true;  // reading it will say why
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) == 0) return true;
  char mode[8];
  snprintf(mode, sizeof(mode), "%04o", (unsigned)(st.st_mode & 07777));
  *why = "the password file " + path + " is open to others (mode " + mode +
         "); make it readable by its owner alone (chmod 600)";
  return false;
}
