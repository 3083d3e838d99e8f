#include "lines/account_lines.h"

#include <algorithm>
#include <iterator>

namespace lines {

base::Result<std::vector<LineSummary>> list_account_lines(const std::vector<Subscription>& subscriptions,
                                                          std::string_view refresh_address,
                                                          const std::optional<CurrentLine>& current) {
  std::vector<LineSummary> out;
  for (const auto& subscription : subscriptions) {
    if (!is_account_subscription(subscription, refresh_address)) continue;
    for (const auto& entry : subscription.entries) {
      TRY_STATUS(check_protocol_supported(entry.node));
      out.push_back({entry.id, entry.node.name, entry.node.protocol});
    }
  }
  if (current) {
    // The connected line stays listed with the node it was connected with, even after its
    // subscription changed or dropped it.
    std::erase_if(out, [&](const LineSummary& line) { return line.id == current->id; });
    TRY_STATUS(check_protocol_supported(current->node));
    out.push_back({current->id, current->node.name, current->node.protocol});
  }
  std::stable_sort(out.begin(), out.end(), [](const LineSummary& a, const LineSummary& b) { return a.id < b.id; });
  return out;
}

base::Result<std::vector<LineSummary>> list_account_lines(const platform::Paths& paths,
                                                          std::string_view refresh_address,
                                                          const CurrentLineSlot& current) {
  const auto subscriptions = TRY(read_subscriptions(paths));
  return list_account_lines(subscriptions, refresh_address, current.get());
}

OrderedJson write_line_summaries(const std::vector<LineSummary>& lines) {
  OrderedJson out = OrderedJson::array();
  for (const auto& line : lines) out.push_back(write_line_summary(line));
  return out;
}

}  // namespace lines
