#pragma once
// The content security policy as directives, and the additions made to it when an HTML page is
// served: fresh nonces for the page's placeholder tokens and the script and style hashes.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ui::description {

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

using Policy = std::vector<Directive>;

// Placeholder tokens a page may carry where the server should put a fresh nonce.
inline constexpr std::string_view kScriptNoncePlaceholder = "__CORVANE_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__CORVANE_STYLE_NONCE__";

Policy parse_policy(std::string_view text);
std::string policy_text(const Policy& policy);

struct HashSources {
  std::span<const std::string_view> global_scripts;
  std::span<const std::string_view> page_scripts;
  std::span<const std::string_view> page_styles;
};

// Source of 64 random bits for nonces; tests pass a fixed sequence.
using NonceSource = std::function<std::uint64_t()>;
NonceSource system_nonce_source();

// Replaces each placeholder token in `page` by a fresh nonce and returns the policy to send with
// it: `configured` plus, for script-src and style-src, 'self', the nonces and the hashes.
std::string policy_for_page(std::string_view configured, std::string& page,
                            const HashSources& hashes, const NonceSource& nonce);

}  // namespace ui::description
