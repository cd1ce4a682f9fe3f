#include "kelctl_hostlist.h"

#include "kelctl_text.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <unordered_set>

#include "vidoze.h"
#include "vidoze_private.h"

namespace {

// Bounds of one element of a bracket; `width` is the first bound's length,
// so "01-03" keeps its zeros and "8-10" has none.
struct Range {
  unsigned long from = 0;
  unsigned long to = 0;
  int width = 0;
};

// A name with brackets: the text between them and each bracket's ranges.
struct Pattern {
  std::vector<std::string> texts;          // one more than brackets
  std::vector<std::vector<Range>> brackets;
};

// Longer numbers than this are no host name's.
const size_t kMaxDigits = 9;

// The longest port a name may end in (":65535").
const size_t kMaxPortDigits = 5;

bool AllDigits(const std::string& text) {
  if (text.empty() || text.size() > kMaxDigits) return false;
  for (char c : text) {
    if (!isdigit((unsigned char)c)) return false;
  }
  return true;
}

// Splits at the commas outside brackets.
std::vector<std::string> SplitTopLevel(const std::string& list) {
  std::vector<std::string> items;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i <= list.size(); ++i) {
    if (i == list.size() || (list[i] == ',' && depth == 0)) {
      items.push_back(KelctlTrim(list.substr(start, i - start)));
      start = i + 1;
    } else if (list[i] == '[') {
      ++depth;
    } else if (list[i] == ']') {
      --depth;
    }
  }
  return items;
}

// "01-03,07" into its ranges.
bool ParseBracket(const std::string& inside, std::vector<Range>* ranges) {
  size_t start = 0;
  for (;;) {
    size_t comma = inside.find(',', start);
    std::string element = inside.substr(start, comma == std::string::npos ? comma : comma - start);
    size_t dash = element.find('-');
    std::string first = element.substr(0, dash);
    std::string last = dash == std::string::npos ? first : element.substr(dash + 1);
    if (!AllDigits(first) || !AllDigits(last)) return false;
    Range r;
    r.from = strtoul(first.c_str(), nullptr, 10);
    r.to = strtoul(last.c_str(), nullptr, 10);
    r.width = (int)first.size();
    if (r.to < r.from) return false;
    ranges->push_back(r);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

bool ParsePattern(const std::string& item, Pattern* p) {
  size_t at = 0;
  for (;;) {
    size_t open = item.find('[', at);
    size_t stray = item.find(']', at);
    if (stray < open) return false;
    if (open == std::string::npos) {
      p->texts.push_back(item.substr(at));
      return true;
    }
    size_t close = item.find(']', open);
    if (close == std::string::npos || item.find('[', open + 1) < close) return false;
    p->texts.push_back(item.substr(at, open - at));
    p->brackets.emplace_back();
    if (!ParseBracket(item.substr(open + 1, close - open - 1), &p->brackets.back())) return false;
    at = close + 1;
  }
}

// How many names the pattern stands for, or more than `cap` when it passes it.
unsigned long long CountNames(const Pattern& p, unsigned long long cap) {
  unsigned long long total = 1;
  for (const std::vector<Range>& bracket : p.brackets) {
    unsigned long long size = 0;
    for (const Range& r : bracket) size += (unsigned long long)(r.to - r.from) + 1;
    total *= size;  // both factors are at most cap + 1 and 10^9: no overflow
    if (total > cap) return cap + 1;
  }
  return total;
}

void Expand(const Pattern& p, size_t bracket, const std::string& prefix,
            std::vector<std::string>* out) {
  if (bracket == p.brackets.size()) {
    out->push_back(prefix);
    return;
  }
  for (const Range& r : p.brackets[bracket]) {
    for (unsigned long n = r.from; n <= r.to; ++n) {
      char number[16];
      snprintf(number, sizeof(number), "%0*lu", r.width, n);
      Expand(p, bracket + 1, prefix + number + p.texts[bracket + 1], out);
    }
  }
}

// A list file is a regular file of bounded size: /dev/zero or a FIFO in its
// place must neither hold kelctl up nor fill its memory.
bool ReadListFile(const std::string& path, KelctlListFiles files,
                  std::vector<std::string>* items, std::string* why) {
  vidoze_private::SmallFileRule rule;
  rule.maxBytes = kKelctlMaxListBytes;
  rule.ownedOnly = files == KelctlListFiles::kOwnedOnly;
  std::string contents, detail;
  if (vidoze_private::ReadSmallFile(path, rule, &contents, &detail) != 0) {
    *why = "the card list " + detail;
    return false;
  }
  std::istringstream file(contents);
  for (std::string line; std::getline(file, line);) {
    line = KelctlTrim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    for (const std::string& item : SplitTopLevel(line)) {
      if (!item.empty() && item[0] == '@') {
        *why = "a card list file names another (" + item + ") in " + path;
        return false;
      }
      items->push_back(item);
    }
  }
  return true;
}

// The length of a ":PORT" at the end of `text`, or 0.
size_t PortLength(const std::string& text) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return 0;
  std::string digits = text.substr(colon + 1);
  bool port = !digits.empty() && digits.size() <= kMaxPortDigits &&
              digits.find_first_not_of("0123456789") == std::string::npos;
  return port ? text.size() - colon : 0;
}

// The length of the shortest name (without its :PORT) the pattern stands for.
size_t ShortestName(const Pattern& p) {
  size_t length = 0;
  for (const std::string& text : p.texts) length += text.size();
  length -= PortLength(p.texts.back());
  for (const std::vector<Range>& bracket : p.brackets) {
    size_t shortest = kMaxDigits;
    for (const Range& r : bracket) {
      size_t digits = std::to_string(r.from).size();
      shortest = std::min(shortest, std::max(digits, (size_t)r.width));
    }
    length += shortest;
  }
  return length;
}

// Every name of the list, in order and with repeats, at most kKelctlMaxHosts.
bool ExpandAll(const std::string& spec, KelctlListFiles files, std::vector<std::string>* names,
               std::string* why) {
  std::vector<std::string> items;
  for (const std::string& item : SplitTopLevel(spec)) {
    if (!item.empty() && item[0] == '@') {
      if (!ReadListFile(item.substr(1), files, &items, why)) return false;
    } else {
      items.push_back(item);
    }
  }
  for (const std::string& item : items) {
    Pattern p;
    if (item.empty()) {
      *why = "an empty name in the card list";
      return false;
    }
    if (!ParsePattern(item, &p)) {
      *why = "bad range in " + item + " (name[1,3,5] or name[01-03,07])";
      return false;
    }
    // Checked before a name is made: expanding takes a step per bracket.
    if (ShortestName(p) > VIDOZE_HOST_NAME_MAX) {
      *why = "a name in the card list is longer than " + std::to_string(VIDOZE_HOST_NAME_MAX) +
             " characters: " + item.substr(0, 40) + "...";
      return false;
    }
    unsigned long long room = kKelctlMaxHosts - names->size();
    if (CountNames(p, room) > room) {
      *why = "the card list stands for more than " + std::to_string(kKelctlMaxHosts) + " names";
      return false;
    }
    Expand(p, 0, p.texts[0], names);
  }
  return true;
}

// A name cut at its numbers: texts[0] runs[0] texts[1] ... texts[n]. A run
// too long for a number stays in the text.
struct Cut {
  std::vector<std::string> texts;
  std::vector<std::string> runs;
};

Cut CutAtNumbers(const std::string& name) {
  Cut cut;
  cut.texts.emplace_back();
  for (size_t i = 0; i < name.size();) {
    size_t end = i;
    while (end < name.size() && isdigit((unsigned char)name[end])) ++end;
    if (end > i && end - i <= kMaxDigits) {
      cut.runs.push_back(name.substr(i, end - i));
      cut.texts.emplace_back();
      i = end;
    } else if (end > i) {
      cut.texts.back() += name.substr(i, end - i);
      i = end;
    } else {
      cut.texts.back() += name[i++];
    }
  }
  return cut;
}

// What names folded along number `k` share: the texts and the other numbers.
std::string KeyWithout(const Cut& cut, size_t k) {
  std::string key;
  for (size_t i = 0; i < cut.texts.size(); ++i) {
    key += cut.texts[i] + '\0';
    if (i < cut.runs.size()) key += (i == k ? std::string("*") : cut.runs[i]) + '\0';
  }
  return key;
}

// The names as "a[1-3]b" blocks along number k, in order of first appearance.
std::vector<std::string> FoldAlong(const std::vector<Cut>& cuts, size_t k);

bool Padded(const std::string& digits) { return digits.size() > 1 && digits[0] == '0'; }

// "01-03,07" from the numbers' texts.
std::string FoldNumbers(std::vector<std::string> numbers) {
  auto value = [](const std::string& d) { return strtoul(d.c_str(), nullptr, 10); };
  std::sort(numbers.begin(), numbers.end(), [&](const std::string& a, const std::string& b) {
    return value(a) != value(b) ? value(a) < value(b) : a.size() < b.size();
  });
  std::string out;
  for (size_t i = 0; i < numbers.size();) {
    size_t j = i;
    while (j + 1 < numbers.size() && value(numbers[j + 1]) == value(numbers[j]) + 1 &&
           (numbers[j + 1].size() == numbers[j].size() ||
            (!Padded(numbers[j]) && !Padded(numbers[j + 1])))) {
      ++j;
    }
    out += (out.empty() ? "" : ",") + numbers[i];
    if (j > i) out += "-" + numbers[j];
    i = j + 1;
  }
  return out;
}

}  // namespace

bool KelctlIsHostList(const std::string& spec) {
  return spec.find(',') != std::string::npos || spec.find('[') != std::string::npos ||
         (!spec.empty() && spec[0] == '@');
}

bool KelctlExpandHosts(const std::string& spec, std::vector<std::string>* hosts, std::string* why,
                       KelctlListFiles files) {
  std::vector<std::string> names;
  if (!ExpandAll(spec, files, &names, why)) return false;
  std::unordered_set<std::string> seen(hosts->begin(), hosts->end());
  for (std::string& name : names) {
    if (seen.insert(name).second) hosts->push_back(std::move(name));
  }
  if (hosts->empty()) {
    *why = "no cards in the list";
    return false;
  }
  return true;
}

bool KelctlExcludeHosts(const std::string& spec, std::vector<std::string>* hosts,
                        std::string* why) {
  std::vector<std::string> names;
  if (!ExpandAll(spec, KelctlListFiles::kAnyOwner, &names, why)) return false;
  std::unordered_set<std::string> excluded(names.begin(), names.end());
  hosts->erase(std::remove_if(hosts->begin(), hosts->end(),
                              [&](const std::string& h) { return excluded.count(h) > 0; }),
               hosts->end());
  return true;
}

std::string KelctlListFilesIn(const std::string& spec, const std::string& folder) {
  std::string out;
  for (const std::string& item : SplitTopLevel(spec)) {
    bool relative = item.size() > 1 && item[0] == '@' && item[1] != '/';
    out += (out.empty() ? "" : ",") + (relative ? "@" + folder + "/" + item.substr(1) : item);
  }
  return out;
}

std::string KelctlFoldHosts(const std::vector<std::string>& names) {
  // Names of the same shape (texts between their numbers) fold together,
  // along the number that leaves the fewest blocks (the last on a tie).
  std::vector<std::string> order;
  std::map<std::string, std::vector<Cut>> shapes;
  for (const std::string& name : names) {
    Cut cut = CutAtNumbers(name);
    std::string shape;
    for (const std::string& text : cut.texts) shape += text + '\0';
    if (shapes.count(shape) == 0) order.push_back(shape);
    shapes[shape].push_back(std::move(cut));
  }
  std::string out;
  for (const std::string& shape : order) {
    const std::vector<Cut>& cuts = shapes[shape];
    std::vector<std::string> best;
    for (size_t k = 0; k < cuts[0].runs.size() || k == 0; ++k) {
      std::vector<std::string> blocks = FoldAlong(cuts, k);
      if (best.empty() || blocks.size() <= best.size()) best = blocks;
    }
    for (const std::string& block : best) out += (out.empty() ? "" : ",") + block;
  }
  return out;
}

namespace {

std::vector<std::string> FoldAlong(const std::vector<Cut>& cuts, size_t k) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<const Cut*>> groups;
  for (const Cut& cut : cuts) {
    std::string key = KeyWithout(cut, k);
    if (groups.count(key) == 0) order.push_back(key);
    groups[key].push_back(&cut);
  }
  std::vector<std::string> blocks;
  for (const std::string& key : order) {
    const std::vector<const Cut*>& group = groups[key];
    const Cut& first = *group[0];
    std::vector<std::string> numbers;
    for (const Cut* cut : group) numbers.push_back(cut->runs.empty() ? "" : cut->runs[k]);
    std::string block;
    for (size_t i = 0; i < first.texts.size(); ++i) {
      block += first.texts[i];
      if (i >= first.runs.size()) continue;
      if (i != k || group.size() == 1) {
        block += first.runs[i];
      } else {
        block += "[" + FoldNumbers(numbers) + "]";
      }
    }
    blocks.push_back(block);
  }
  return blocks;
}

}  // namespace
