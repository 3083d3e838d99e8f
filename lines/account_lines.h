#pragma once
// The account's lines as the client offers them to the user.
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "lines/current_line.h"
#include "lines/node.h"
#include "lines/subscriptions.h"

namespace lines {

// The entries of the account subscriptions (store order, notice pseudo-lines included), plus the
// connected line replacing any entry with its id, sorted by id in ascending byte order. A line
// whose protocol is refused fails the whole listing with the refusal's text.
base::Result<std::vector<LineSummary>> list_account_lines(const std::vector<Subscription>& subscriptions,
                                                          std::string_view refresh_address,
                                                          const std::optional<CurrentLine>& current);

// The same over the stored subscriptions and the current-line slot.
base::Result<std::vector<LineSummary>> list_account_lines(const platform::Paths& paths,
                                                          std::string_view refresh_address,
                                                          const CurrentLineSlot& current);

OrderedJson write_line_summaries(const std::vector<LineSummary>& lines);

}  // namespace lines
