// Each card's own settings in a fleet run: the run's, and where the card
// belongs to a group named with -g whose [group NAME] section gives
// transport, user, password_file, port (HTTPS) or timeout, those; the
// command line still goes over them. A card in two such groups that say
// different things is a usage error naming both.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "kelctl_config.h"
#include "kelctl_options.h"
#include "kelctl_session.h"

struct KelctlCardSettings {
  KelctlSession session;  // its host is the card's own when it runs
  std::string port;       // "" or the HTTPS port its name takes
  int timeoutSeconds = 0;
};

struct KelctlCardPlan {
  std::vector<KelctlCardSettings> settings;  // the run's first, then each group's
  std::vector<size_t> of;                    // per card: its entry in settings
};

// Plans the cards in `hosts`, reading each group's password now. False
// after a usage error (reported); kelctl's exit status in *rc then.
bool KelctlPlanCards(const KelctlOptions& o, const KelctlConfig& config,
                     const std::vector<std::string>& hosts, KelctlCardPlan* plan, int* rc);
