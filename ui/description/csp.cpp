/*
 * Builds the content security policy for one HTML page from a configured policy text.
 * policy_for_page parses the text into directives, replaces the nonce placeholders in the page,
 * adds the nonces and hashes to script-src and style-src, and writes the directives back as text.
 * The page is changed in place, so the returned policy fits only that filled copy and the two must
 * be sent together.
 */
#include "ui/description/csp.h"

#include <algorithm>
#include <random>

namespace ui::description {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// Replaces every occurrence of `token` in `page` by its own fresh nonce; returns the nonces.
std::vector<std::string> fill_nonces(std::string& page, std::string_view token,
                                     const NonceSource& nonce) {
  std::vector<std::string> made;
  std::size_t pos = 0;
  while ((pos = page.find(token, pos)) != std::string::npos) {
    std::string value = std::to_string(nonce());
    page.replace(pos, token.size(), value);
    // The search resumes after the inserted number, so the new text is not scanned again.
    pos += value.size();
    made.push_back(std::move(value));
  }
  return made;
}

// Returns the first directive of that name, or appends an empty one at the end, which keeps the
// configured ones in front. The reference is into the vector and becomes invalid when the policy
// grows.
Directive& directive(Policy& policy, std::string_view name) {
  for (auto& d : policy) {
    if (d.name == name) return d;
  }
  policy.push_back({std::string(name), {}});
  return policy.back();
}

void add_source(Directive& d, std::string source) {
  if (std::find(d.sources.begin(), d.sources.end(), source) == d.sources.end()) {
    d.sources.push_back(std::move(source));
  }
}

void extend(Policy& policy, std::string_view name, const std::vector<std::string>& nonces,
            std::initializer_list<std::span<const std::string_view>> hash_lists) {
  bool has_hashes = false;
  for (auto list : hash_lists) has_hashes = has_hashes || !list.empty();
  // With nothing to add, the directive is left as it is and not even created. This matters for
  // 'unsafe-inline', which browsers ignore once a nonce or hash stands in the same list.
  if (nonces.empty() && !has_hashes) return;
  Directive& d = directive(policy, name);
  // A newly created directive replaces default-src for its kind of resource, so without 'self' the
  // application's own files would no longer be allowed.
  add_source(d, "'self'");
  for (const auto& n : nonces) add_source(d, "'nonce-" + n + "'");
  for (auto list : hash_lists) {
    for (auto hash : list) add_source(d, std::string(hash));
  }
}

}  // namespace

Policy parse_policy(std::string_view text) {
  Policy policy;
  std::size_t start = 0;
  // For "a b; c" the parts end at 3 and 6, and start then becomes 7, past the size of 6, which
  // ends the loop. Blank parts yield no words and are dropped.
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    auto words = split_words(text.substr(start, end - start));
    if (!words.empty()) {
      Directive d{std::move(words.front()), {}};
      d.sources.assign(std::make_move_iterator(words.begin() + 1),
                       std::make_move_iterator(words.end()));
      policy.push_back(std::move(d));
    }
    start = end + 1;
  }
  return policy;
}

std::string policy_text(const Policy& policy) {
  std::string out;
  for (const auto& d : policy) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

NonceSource system_nonce_source() {
  return [] {
    static thread_local std::random_device device;
    // Two 32-bit draws make one 64-bit value: the first fills the upper half, the second the
    // lower. The device is per thread, so threads do not share one.
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  };
}

std::string policy_for_page(std::string_view configured, std::string& page,
                            const HashSources& hashes, const NonceSource& nonce) {
  Policy policy = parse_policy(configured);
  // Scripts draw their nonces before styles; a counting source gives its first numbers to the
  // script placeholders.
  const auto script_nonces = fill_nonces(page, kScriptNoncePlaceholder, nonce);
  const auto style_nonces = fill_nonces(page, kStyleNoncePlaceholder, nonce);
  extend(policy, "script-src", script_nonces, {hashes.global_scripts, hashes.page_scripts});
  extend(policy, "style-src", style_nonces, {hashes.page_styles});
  return policy_text(policy);
}

}  // namespace ui::description
