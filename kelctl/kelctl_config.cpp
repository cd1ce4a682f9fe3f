/*
 * Loads kelctl's configuration from a system file and then a per-user one, a later file's values
 * replacing the earlier's, and prints the result as text or JSON. ReadFile reads each file under a
 * size and ownership rule and walks it line by line. ReadLine sends section heads, top-level key =
 * value lines and lines inside [group NAME] (through ReadGroupLine and ReadGroupSetting) to their
 * place in KelctlConfig, each value stored with its FILE:LINE origin. Missing files are passed
 * over; unreadable or refused ones are recorded for the printers. KelctlPrivateFile checks a
 * password file's ownership, size and mode.
 */
#include "kelctl_config.h"

#include "kelctl_options.h"
#include "kelctl_text.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <sstream>

#include "kelctl_hostlist.h"
#include "kelctl_session.h"
#include "vidoze_private.h"

#include "kelctl_hostlist.h"
#include "kelctl_report.h"

namespace {

const char kSystemFile[] = "/etc/kelctl.conf";
const char kSystemFileVariable[] = "KELCTL_SYSTEM_CONFIG";

// A non-empty KELCTL_SYSTEM_CONFIG replaces the fixed path; an empty one counts as unset.
std::string SystemPath() {
  const char* path = getenv(kSystemFileVariable);
  return path != nullptr && path[0] != '\0' ? path : kSystemFile;
}

// XDG's rule: $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
std::string UserPath() {
  const char* xdg = getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is passed over; with no HOME either, "" means no user file, which
  // KelctlLoadConfig then skips.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/kelctl/config";
  const char* home = getenv("HOME");
  if (home == nullptr || home[0] == '\0') return "";
  return std::string(home) + "/.config/kelctl/config";
}

// The settings a group may give its cards; port only there (HTTPS).
const char* const kGroupKeys[] = {"transport", "user", "password_file", "port", "timeout"};

// port is checked here directly; every other key goes through the option table's own rule. "" is
// refused, and so are "0", "65536" and "443x", the last because end stops at the x.
bool ValidGroupValue(const std::string& key, const std::string& value) {
  if (key == "port") {
    char* end = nullptr;
    long port = strtol(value.c_str(), &end, 10);
    return !value.empty() && *end == '\0' && port >= 1 && port <= 65535;
  }
  const KelctlOption* option = KelctlConfigOption(key);
  return option != nullptr && KelctlValidConfigValue(*option, value);
}

// A group's own key = value. Any other key is refused: one meant for the
// whole file would be missed in silence.
bool ReadGroupSetting(const std::string& line, size_t equals, const std::string& where,
                      const std::string& group, KelctlConfig* config, std::string* why) {
  // Only the first '=' splits, so a value may itself contain '='; both sides are trimmed, so "port
  // = 443" stores key port and value 443.
  std::string key = KelctlTrim(line.substr(0, equals)), value = KelctlTrim(line.substr(equals + 1));
  bool known = false;
  for (const char* k : kGroupKeys) known = known || key == k;
  if (!known) {
    *why = where + ": '" + key + "' is no setting of [group " + group +
           "] (transport, user, password_file, port, timeout); the others go before the "
           "first [group NAME], each other line in a group is a list of cards";
    return false;
  }
  if (!ValidGroupValue(key, value)) {
    *why = where + ": bad value for " + key;
    return false;
  }
  // A key repeated in the same group keeps the last line's value and origin.
  config->groupSettings[group][key] = KelctlSetting{value, where};
  return true;
}

// A line inside [group NAME]: a setting of the group's, or a list of cards
// joined to the group's.
bool ReadGroupLine(const std::string& line, const std::string& where, const std::string& group,
                   KelctlConfig* config, std::string* why) {
  size_t equals = line.find('=');
  if (equals != std::string::npos) return ReadGroupSetting(line, equals, where, group, config, why);
  // Each list line is appended comma-separated: lines "a" then "b,c" make the group's value
  // "a,b,c" for KelctlExpandHosts.
  KelctlSetting& g = config->groups[group];
  g.value += (g.value.empty() ? "" : ",") + line;
  return true;
}

// Whether two origins ("FILE:LINE") are lines of the same file.
bool SameFile(const std::string& a, const std::string& b) {
  // Compares everything before the last colon: "/etc/kelctl.conf:3" and "/etc/kelctl.conf:9"
  // match. An empty first origin (a group not seen before) never matches.
  return !a.empty() && a.substr(0, a.rfind(':')) == b.substr(0, b.rfind(':'));
}

// One line of a file: a section head, a key = value, or a group's list.
bool ReadLine(const std::string& line, const std::string& where, std::string* group,
              KelctlConfig* config, std::string* why) {
  // line is never empty here: ReadFile skips empty lines before calling.
  if (line[0] == '[') {
    // Without a closing bracket head stays empty and fails the check below; the name after "group
    // " must be non-empty and hold no blank, tab, comma, bracket or @.
    std::string head = line.back() == ']' ? KelctlTrim(line.substr(1, line.size() - 2)) : "";
    if (head.compare(0, 6, "group ") != 0 || KelctlTrim(head.substr(6)).empty() ||
        KelctlTrim(head.substr(6)).find_first_of(" \t,[]@") != std::string::npos) {
      *why = where + ": a section is [group NAME]";
      return false;
    }
    *group = KelctlTrim(head.substr(6));
    // A later file's group of the same name replaces the earlier one.
    KelctlSetting& g = config->groups[*group];
    if (SameFile(g.origin, where)) {
      *why = where + ": [group " + *group + "] again (first at " + g.origin +
             "); give each group one section";
      return false;
    }
    // groupOrder keeps the position where the name first appeared, even after a later file
    // replaces the group.
    if (g.origin.empty()) config->groupOrder.push_back(*group);
    g = KelctlSetting{"", where};
    // Erasing the settings means a replaced group keeps none of the earlier file's keys.
    config->groupSettings.erase(*group);
    return true;
  }
  // After a [group] head, every later line of that file belongs to some group, so top-level keys
  // must come first; the group is per file, so the next file starts at top level again.
  if (!group->empty()) return ReadGroupLine(line, where, *group, config, why);
  size_t equals = line.find('=');
  std::string key = KelctlTrim(line.substr(0, equals));
  std::string value = equals == std::string::npos ? "" : KelctlTrim(line.substr(equals + 1));
  const KelctlOption* option = KelctlConfigOption(key);
  // A line with no '=' is reported as an unknown setting, the whole line taken as its key.
  if (equals == std::string::npos || option == nullptr) {
    *why = where + ": unknown setting '" + key + "' (" + KelctlConfigKeys() + ", [group NAME])";
    return false;
  }
  if (!KelctlValidConfigValue(*option, value)) {
    *why = where + ": bad value for " + key;
    return false;
  }
  // option->setting is a pointer to a KelctlConfig member, so the option table decides which field
  // this line sets.
  config->*option->setting = KelctlSetting{value, where};
  return true;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  // A bare file name lies in the current folder.
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool ReadFile(const std::string& path, KelctlConfig* config, std::string* why) {
  vidoze_private::SmallFileRule rule;
  rule.maxBytes = kKelctlMaxListBytes;
  rule.ownedOnly = true;
  std::string contents, detail;
  int error = vidoze_private::ReadSmallFile(path, rule, &contents, &detail);
  // A missing file, or a path through something that is not a folder, counts as no file and adds
  // nothing.
  if (error == ENOENT || error == ENOTDIR) return true;
  // Another user's HOME (su, setpriv) or a system file kept from this
  // user: kelctl goes on without it, and kelctl config says so.
  if (error == EACCES) {
    config->unreadable.push_back(path);
    return true;
  }
  // Another user's file (a HOME kept by sudo -E or su -m) or no file at
  // all: passed over the same way, with its reason.
  if (error != 0) {
    fprintf(stderr, "kelctl: warning: configuration ignored: %s\n", detail.c_str());
    config->ignored.push_back(detail);
    return true;
  }
  // Only files actually read are listed as read by the printers.
  config->files.push_back(path);
  std::istringstream file(contents);
  std::string group;
  // Numbers count every line, blanks and comments too, so each origin names the real line.
  int number = 0;
  for (std::string line; std::getline(file, line);) {
    ++number;
    line = KelctlTrim(line);
    // Only whole lines starting with # or ; are comments; a # later in a line stays part of its
    // value.
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // A group's relative @FILE lies beside this file, wherever kelctl runs.
    if (!group.empty() && line[0] != '[') line = KelctlListFilesIn(line, FolderOf(path));
    // The first bad line stops this file and the whole load, with that line's reason in *why.
    if (!ReadLine(line, path + ":" + std::to_string(number), &group, config, why)) return false;
  }
  return true;
}

void PrintSetting(const char* key, const KelctlSetting& s, const char* otherwise) {
  // An unset setting prints the option row's fallback and the origin "default".
  std::string value = s.value.empty() ? otherwise : s.value;
  std::string origin = s.origin.empty() ? "default" : s.origin;
  printf("%-14s = %-24s # %s\n", key, value.c_str(), origin.c_str());
}

}  // namespace

bool KelctlLoadConfig(KelctlConfig* config, std::string* why) {
  // A failure in the system file stops the load before the user file is read.
  if (!ReadFile(SystemPath(), config, why)) return false;
  std::string user = UserPath();
  return user.empty() || ReadFile(user, config, why);
}

void KelctlPrintConfig(const KelctlConfig& config) {
  // Both paths are printed whether or not the files exist; the read lines below list those that
  // were.
  printf("# files: %s (system), %s (user)\n", SystemPath().c_str(),
         UserPath().empty() ? "none: no HOME" : UserPath().c_str());
  for (const std::string& file : config.files) printf("# read: %s\n", file.c_str());
  for (const std::string& file : config.unreadable) {
    printf("# not readable for this user: %s\n", file.c_str());
  }
  for (const std::string& why : config.ignored) printf("# ignored: %s\n", why.c_str());
  for (const KelctlOption& row : KelctlOptionRows()) {
    // Rows without a key have no configuration-file setting and are skipped.
    if (row.key != nullptr) PrintSetting(row.key, config.*row.setting, row.fallback);
  }
  for (const std::string& name : config.groupOrder) {
    const KelctlSetting& g = config.groups.at(name);
    printf("[group %s] %s # %s\n", name.c_str(), g.value.c_str(), g.origin.c_str());
    auto own = config.groupSettings.find(name);
    if (own == config.groupSettings.end()) continue;
    for (const auto& setting : own->second) {
      printf("  %-12s = %-24s # %s\n", setting.first.c_str(), setting.second.value.c_str(),
             setting.second.origin.c_str());
    }
  }
}

namespace {

// A JSON list of strings.
std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  // out.size() > 1 once an item follows the "[", so items are separated by ", " with none before
  // the first.
  for (const std::string& item : items) out += (out.size() > 1 ? ", " : "") + KelctlJsonString(item);
  return out + "]";
}

// A setting's value (null when not set) and where it came from.
std::string JsonSetting(const KelctlSetting& s) {
  // An empty value is printed as null, an empty origin as "default".
  return "{\"value\": " + (s.value.empty() ? "null" : KelctlJsonString(s.value)) +
         ", \"origin\": " + KelctlJsonString(s.origin.empty() ? "default" : s.origin) + "}";
}

}  // namespace

int KelctlPrintConfigJson(const KelctlConfig& config) {
  std::string groups;
  for (const std::string& name : config.groupOrder) {
    const KelctlSetting& g = config.groups.at(name);
    std::vector<std::string> cards;
    std::string why;
    // Every group is expanded before anything is printed, so a failing list leaves a usage error
    // and no partial JSON.
    if (!KelctlExpandHosts(g.value, &cards, &why)) {
      return KelctlUsageError("group " + name + " (" + g.origin + "): " + why);
    }
    groups += std::string(groups.empty() ? "" : ", ") + "{\"name\": " + KelctlJsonString(name) +
              ", \"cards\": " + JsonList(cards) + ", \"origin\": " + KelctlJsonString(g.origin) +
              "}";
  }
  std::string user = UserPath();
  // The settings object names its five keys by hand: a new configuration setting reaches the text
  // form through KelctlOptionRows but must be added here separately.
  printf("{\"system_file\": %s, \"user_file\": %s, \"read\": %s, \"unreadable\": %s, "
         "\"ignored\": %s, "
         "\"settings\": {\"transport\": %s, \"user\": %s, \"password_file\": %s, "
         "\"fanout\": %s, \"timeout\": %s}, \"groups\": [%s]}\n",
         KelctlJsonString(SystemPath()).c_str(),
         user.empty() ? "null" : KelctlJsonString(user).c_str(), JsonList(config.files).c_str(),
         JsonList(config.unreadable).c_str(), JsonList(config.ignored).c_str(),
         JsonSetting(config.transport).c_str(),
         JsonSetting(config.user).c_str(), JsonSetting(config.passwordFile).c_str(),
         JsonSetting(config.fanout).c_str(), JsonSetting(config.timeout).c_str(), groups.c_str());
  return 0;
}

bool KelctlPrivateFile(const std::string& path, std::string* why) {
  vidoze_private::SmallFileRule rule;
  rule.maxBytes = kKelctlMaxPasswordBytes;
  rule.ownedOnly = true;
  std::string detail;
  int error = vidoze_private::ReadSmallFile(path, rule, nullptr, &detail);
  // ENOENT passes here; any other failure of the read rule, size or ownership included, is refused
  // with the reader's detail.
  if (error != 0 && error != ENOENT) {
    *why = "the password file " + detail;
    return false;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return true;  // reading it will say why
  // Any group or other permission bit refuses the file: 0600 and 0400 pass, while 0640 is refused
  // and reported as mode 0640.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) == 0) return true;
  char mode[8];
  snprintf(mode, sizeof(mode), "%04o", (unsigned)(st.st_mode & 07777));
  *why = "the password file " + path + " is open to others (mode " + mode +
         "); make it readable by its owner alone (chmod 600)";
  return false;
}
