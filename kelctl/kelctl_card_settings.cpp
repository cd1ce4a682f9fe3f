/*
 * Builds a fleet run's per-card settings plan. GroupOfEachCard gives each card the first -g group
 * with settings that lists it, and refuses a card whose groups' settings differ. KelctlPlanCards
 * then gives each distinct group one entry in plan->settings (entry 0 is the run's own), filled by
 * Apply, and points every card at its entry through plan->of. Passwords are read last, only for
 * entries some card uses over the network, before any card starts.
 */
#include "kelctl_card_settings.h"

#include <stdlib.h>

#include <map>

#include "kelctl_exit.h"
#include "kelctl_hostlist.h"
#include "kelctl_report.h"

namespace {

using GroupSettings = std::map<std::string, KelctlSetting>;

// Equal when both maps hold the same keys with the same values; origins are not compared, so
// identical settings written on different lines still match.
bool SameSettings(const GroupSettings& a, const GroupSettings& b) {
  if (a.size() != b.size()) return false;
  for (const auto& setting : a) {
    auto other = b.find(setting.first);
    if (other == b.end() || other->second.value != setting.second.value) return false;
  }
  return true;
}

// The run's settings under a group's, the command line's kept.
bool Apply(const KelctlOptions& o, const GroupSettings& group, KelctlCardSettings* out,
           std::string* why) {
  *out = KelctlCardSettings{o.session, "", o.fanout.timeoutSeconds};
  // Each key is applied only when the command line did not give it (its origin is empty); port has
  // no such check, so a group's port is always taken.
  for (const auto& s : group) {
    const std::string& key = s.first;
    const std::string& value = s.second.value;
    if (key == "transport" && o.given.transport.origin.empty()) {
      KelctlParseTransport(value, &out->session.transport);
    } else if (key == "user" && o.given.user.origin.empty()) {
      out->session.user = value;
    } else if (key == "password_file" && o.given.passwordFile.origin.empty()) {
      if (!KelctlPrivateFile(value, why)) {
        *why += " (named at " + s.second.origin + ")";
        return false;
      }
      out->session.passwordFile = value;
      // Dropping a password carried in from the run's session leaves this entry empty, so
      // KelctlPlanCards asks for it again for this entry.
      out->session.password.clear();
    } else if (key == "timeout" && o.given.timeout.origin.empty()) {
      out->timeoutSeconds = atoi(value.c_str());
    } else if (key == "port") {
      out->port = value;
    }
  }
  return true;
}

// Which -g group with settings each card is in ("" for none); false with
// *why when a card is in two that differ.
bool GroupOfEachCard(const KelctlOptions& o, const KelctlConfig& config,
                     const std::vector<std::string>& hosts, std::vector<std::string>* groupOf,
                     std::string* why) {
  groupOf->assign(hosts.size(), "");
  bool any = false;
  for (const std::string& name : o.groups) any = any || config.groupSettings.count(name) > 0;
  // Without any -g group that has settings, every card keeps "" and so points at entry 0.
  if (!any) return true;
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < hosts.size(); ++i) index[hosts[i]] = i;
  for (const std::string& name : o.groups) {
    auto own = config.groupSettings.find(name);
    if (own == config.groupSettings.end() || own->second.empty()) continue;
    std::vector<std::string> members;
    // Read once already (CardList): it reads the same again.
    KelctlExpandHosts(config.groups.at(name).value, &members, why, KelctlListFiles::kOwnedOnly);
    for (const std::string& card : members) {
      auto at = index.find(card);
      if (at == index.end()) continue;  // left out with -x
      // A card keeps the first group that lists it; a later group with the same settings leaves it
      // there.
      std::string& before = (*groupOf)[at->second];
      if (!before.empty() && before != name &&
          !SameSettings(config.groupSettings.at(before), own->second)) {
        *why = "card " + card + " is in groups " + before + " and " + name +
               ", whose settings differ";
        return false;
      }
      if (before.empty()) before = name;
    }
  }
  return true;
}

}  // namespace

bool KelctlPlanCards(const KelctlOptions& o, const KelctlConfig& config,
                     const std::vector<std::string>& hosts, KelctlCardPlan* plan, int* rc) {
  std::string why;
  std::vector<std::string> groupOf;
  *rc = KELCTL_EXIT_USAGE;
  if (!GroupOfEachCard(o, config, hosts, &groupOf, &why)) {
    KelctlUsageError(why);
    return false;
  }
  plan->settings.assign(1, KelctlCardSettings{o.session, "", o.fanout.timeoutSeconds});
  // Maps a group name to its entry; "" (no group) is entry 0. Example: cards a, b, c with groups
  // "", g1, g1 give two settings entries and of = {0, 1, 1}.
  std::map<std::string, size_t> entry = {{"", 0}};
  plan->of.assign(hosts.size(), 0);
  for (size_t i = 0; i < hosts.size(); ++i) {
    auto found = entry.find(groupOf[i]);
    if (found == entry.end()) {
      KelctlCardSettings s;
      if (!Apply(o, config.groupSettings.at(groupOf[i]), &s, &why)) {
        KelctlUsageError(why);
        return false;
      }
      found = entry.emplace(groupOf[i], plan->settings.size()).first;
      plan->settings.push_back(s);
    }
    plan->of[i] = found->second;
  }
  // Every password a card will need, asked for before any card starts.
  std::vector<bool> used(plan->settings.size(), false);
  // Marks only entries some card points to, so entry 0 asks for no password when every card has a
  // group.
  for (size_t entry : plan->of) used[entry] = true;
  for (size_t e = 0; e < plan->settings.size(); ++e) {
    KelctlSession& s = plan->settings[e].session;
    if (!used[e] || !KelctlOverNetwork(s.transport) || !s.password.empty()) continue;
    *rc = KelctlReadPassword(&s);
    if (*rc != KELCTL_EXIT_OK) return false;
  }
  *rc = KELCTL_EXIT_OK;
  return true;
}
