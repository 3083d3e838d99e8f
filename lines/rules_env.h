#pragma once
// What the rule-source code needs of the application: where its files live, which subscription
// is the account's, the operator's connection policy, the operator client that GEOIP lists are
// downloaded through, and the clock that stamps and ages them.
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "lines/connection_policy.h"
#include "operator/account_client.h"
#include "operator/constants.h"
#include "settings/policy.h"

namespace platform {
class Paths;
}

namespace lines {

struct RulesEnv {
  const platform::Paths& paths;
  // The operator's subscription-refresh address, which marks the account subscription.
  std::string refresh_address;
  // The process's policy slot in the program.
  const PolicySlot& policy;
  // The operator account client (`build_account_client`); GEOIP lists are fetched through it.
  std::function<base::Result<op::AccountClient>()> account_client;
  // Base address of the public GEOIP country lists (`<base>/<code>.list`).
  std::string geoip_base = std::string(op::kGeoipBase);
  const base::Clock& clock = base::system_clock();
};

// The policy slot as the advanced settings read it: no loaded policy answers the "not loaded"
// text, which the overlay takes as "no DoH address".
class SlotPolicySource final : public settings::PolicySource {
 public:
  explicit SlotPolicySource(const PolicySlot& slot) : slot_(slot) {}
  base::Result<settings::ModePolicy> current() override;

 private:
  const PolicySlot& slot_;
};

}  // namespace lines
