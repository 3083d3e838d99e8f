#pragma once
// The latency and subscription commands whose bodies live in lines/: `node_latency`,
// `latency_batch_begin`, `latency_batch_node`, `latency_cancel`, `node_auto_latency`,
// `subscription_save` and `subscriptions_list`.
#include <string>

#include "app/dispatcher.h"
#include "base/runtime.h"
#include "lines/latency.h"
#include "lines/subscription_commands.h"

namespace app {

struct LatencyCommandDeps {
  base::Runtime& runtime;
  lines::LatencyService& latency;
  lines::SubscriptionDeps& subscriptions;
};

// `deps` must outlive the dispatcher: the bodies keep a pointer to it.
void register_latency_commands(Dispatcher& dispatcher, const LatencyCommandDeps& deps);

}  // namespace app
