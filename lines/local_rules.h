#pragma once
// The client's built-in split rules: three lists embedded in the program (proxy domains, direct
// domains, local IP ranges), built and checked once per process, and the configuration that
// routes by them. Also the reader of CIDR list texts, which GEOIP country lists share.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "lines/connection_policy.h"
#include "lines/records.h"
#include "settings/advanced_settings.h"

namespace lines {

struct SplitLists {
  std::vector<std::string> proxy_domains;
  std::vector<std::string> direct_domains;
  std::vector<std::string> local_ips;
};

// ---- CIDR lists ---------------------------------------------------------------------------------

// One CIDR per line, each trimmed; empty lines and "#" comments skipped. A text over 2 MiB is
// "GEOIP 数据超过大小限制"; entries failing validate_geoip_data "GEOIP 数据格式无效，原规则保持不变".
// The list is stamped with `now` (Unix seconds).
base::Result<GeoipData> parse_geoip_list(std::string_view text, std::uint64_t now);
// 1 to 100,000 entries of at most 64 bytes, each "<IPv4>/<1..32>" or "<IPv6>/<1..128>" (decimal,
// an optional "+"), the entries' lengths plus one each at most 2 MiB.
base::Status validate_geoip_data(const std::vector<std::string>& cidrs);

// ---- the built-in lists -----------------------------------------------------------------------

// The lists from their texts: the fixed direct entries, then the direct text (first occurrence of
// each entry kept); the proxy text as it is; the IP text read as a CIDR list, then the private
// ranges. Every domain (its "+." removed) must pass the advanced settings' domain rule check, and
// every list must hold at least 1,000 entries ("内置分流数据不完整").
base::Result<SplitLists> build_split_lists(std::string_view proxy_text, std::string_view direct_text,
                                           std::string_view ip_text, std::uint64_t now);
// The lists from the embedded texts, built anew at each call (the process keeps only what the
// connections need of them: their providers' texts and their entry count).
base::Result<SplitLists> builtin_split_lists();
// Entries of the three lists together; 0 when they are unusable.
std::uint64_t client_rule_count();

// The configuration with the advanced overlay (the policy's DoH address), and in route mode
// "rule" the three lists as inline rule providers routed before the final rule; compact JSON of
// at most 1 MiB.
base::Result<std::string> build_local_split_config(std::string_view config, const settings::Settings& settings,
                                                   const PolicySlot& policy);
// The same with lists given by the caller.
base::Result<std::string> build_local_split_config(std::string_view config, const settings::Settings& settings,
                                                   const PolicySlot& policy, const SplitLists& lists);
// The same in route mode "rule" as a document, with the same limit on its compact text, for a
// caller that goes on changing it. Its `rule-providers` member is a reference to the providers
// built once per process (base::json::SharedMember): the JSON writers give their text and
// `same_value` compares them, and the document is only written while the process runs.
base::Result<base::json::Json> build_local_split_document(std::string_view config, const settings::Settings& settings,
                                                          const PolicySlot& policy);

}  // namespace lines
