// Host lists as the cluster tools write them: "card[01-03,07],spare",
// several brackets per name, @FILE (one list a line, # comments), and the
// folded form of a set of names for consolidated output ("card[01-63]").
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

// The most names one list (or one exclusion list) may stand for.
const size_t kKelctlMaxHosts = 65536;

// The largest @FILE list read.
const size_t kKelctlMaxListBytes = 16 << 20;

// Whose choice the @FILE lists in a spec are: the command line's are the
// caller's own; one a configuration file names must be as safe as that
// file (owned by this user or root and writable by no one else).
enum class KelctlListFiles { kAnyOwner, kOwnedOnly };

// True when the -H value names more than one card (or a file of names).
bool KelctlIsHostList(const std::string& spec);

// Appends the names `spec` stands for to *hosts, in order; names already in
// *hosts are not added again. False with *why on a bad list, a name longer
// than a card's name (and :PORT) can be, a list file that is not a regular
// file of at most kKelctlMaxListBytes (or that `files` refuses), or a list
// that would pass kKelctlMaxHosts names.
bool KelctlExpandHosts(const std::string& spec, std::vector<std::string>* hosts, std::string* why,
                       KelctlListFiles files = KelctlListFiles::kAnyOwner);

// `spec` with each relative @FILE made relative to `folder` instead of the
// current directory (for lists a configuration file holds).
std::string KelctlListFilesIn(const std::string& spec, const std::string& folder);

// Removes every name `spec` stands for from *hosts; false with *why on a bad list.
bool KelctlExcludeHosts(const std::string& spec, std::vector<std::string>* hosts, std::string* why);

// The names in node-set notation: names that differ only in their last
// number share one bracket of ranges ("card[01-03,07]"); groups keep the
// order of their first name.
std::string KelctlFoldHosts(const std::vector<std::string>& names);
