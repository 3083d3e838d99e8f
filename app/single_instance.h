#pragma once
// One client per user (platform/single_instance.h), speaking the client's hand-over protocol: a
// later start asks the running client to bring its window forward.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "app/constants.h"
#include "base/result.h"
#include "platform/single_instance.h"

namespace app {

using HandedOver = platform::HandedOver;
using InstanceListener = platform::InstanceListener;

// Claims the single instance `name` in `dir`. The first claimant gets a listener that calls
// `on_second_instance` (on the listener's thread) each time a later instance hands over; a later
// claimant hands over and gets HandedOver, or an error when the first does not answer.
// `handover_limit` bounds a hand-over on either side.
inline base::Result<std::variant<std::unique_ptr<InstanceListener>, HandedOver>> claim_single_instance(
    const std::filesystem::path& dir, const std::string& name, std::function<void()> on_second_instance,
    std::chrono::milliseconds handover_limit = kHandoverTimeout) {
  return platform::claim_single_instance(dir, name, {kHandoverRequest, kHandoverAck, kHandoverRetryInterval},
                                         std::move(on_second_instance), handover_limit);
}

}  // namespace app
