// kelctl's configuration: /etc/kelctl.conf (or the file KELCTL_SYSTEM_CONFIG
// names), then $XDG_CONFIG_HOME/kelctl/config (~/.config/kelctl/config),
// each overriding the one before, and the command line over both.
//
//   # comment
//   transport = tcp            serial, tcp or https
//   user = admin
//   password_file = /root/.kelpass
//   fanout = 64
//   timeout = 30               seconds per card
//   [group rack1]
//   card[01-32].rack1          each line a list of cards, as -H takes it
//   user = rackadmin           the group's own transport, user,
//                              password_file, port (HTTPS) or timeout
#pragma once

#include <map>
#include <string>
#include <vector>

struct KelctlSetting {
  std::string value;   // "" when not set
  std::string origin;  // "default", "FILE:LINE" or "command line"
};

struct KelctlConfig {
  KelctlSetting transport;
  KelctlSetting user;
  KelctlSetting passwordFile;
  KelctlSetting fanout;
  KelctlSetting timeout;
  std::map<std::string, KelctlSetting> groups;  // a group's lists joined by commas
  // A group's own settings for its cards, by key.
  std::map<std::string, std::map<std::string, KelctlSetting>> groupSettings;
  std::vector<std::string> groupOrder;          // as first defined
  std::vector<std::string> files;               // the files read, in order
  std::vector<std::string> unreadable;          // files there but closed to this user
  std::vector<std::string> ignored;             // why each file kelctl passed over was
};

// Reads both files (a missing file is no error); false with *why naming the
// file and line of a bad entry. A file that is not a regular file, or that
// another user could have written (owned by neither this user nor root, or
// writable by others), is passed over and noted in `ignored`: what it says
// would decide where root's password goes.
bool KelctlLoadConfig(KelctlConfig* config, std::string* why);

// Prints the settings in force and where each came from (`kelctl config`).
void KelctlPrintConfig(const KelctlConfig& config);

// `kelctl --json config`: the same as one JSON object, each group with its
// card lists expanded as -g would, so a program need not know the list
// grammar. kelctl's exit status: 0, or 64 for a group that does not expand.
int KelctlPrintConfigJson(const KelctlConfig& config);

// A file holding a secret must be a regular file of password size that
// only its owner (this user or root) can read or write; false with *why
// naming what is wrong.
bool KelctlPrivateFile(const std::string& path, std::string* why);
