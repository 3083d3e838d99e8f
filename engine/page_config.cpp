#include "engine/page_config.h"

#include <array>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "base/text.h"

namespace engine {

namespace {

// Nesting and node counts far beyond any kernel configuration: a document past them is refused
// rather than walked (aliases can make a short text stand for a huge tree).
constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxNodes = 2'000'000;

// Keys whose value is a file the kernel would read or write, wherever they stand.
constexpr std::array<std::string_view, 13> kFileKeys = {
    "certificate",  "private-key",      "ca",                      "ca-path",     "ca_path",
    "certificate-path", "private-key-path", "client-fingerprint-path", "include", "include-path",
    "hosts-file",   "log-output",       "working-directory"};

// The sections whose entries are providers; a provider's `path` is a file.
constexpr std::array<std::string_view, 2> kProviderSections = {"rule-providers", "proxy-providers"};

// The sections whose entries are each a listener.
constexpr std::array<std::string_view, 3> kListenerSections = {"listeners", "tunnels", "inbounds"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

bool plain(const YAML::Node& node) { return node.IsScalar() && node.Tag() == "?"; }

bool plain_false(const YAML::Node& node) {
  return plain(node) && (node.Scalar() == "false" || node.Scalar() == "False" || node.Scalar() == "FALSE");
}

bool empty_text(const YAML::Node& node) { return node.IsNull() || (node.IsScalar() && node.Scalar().empty()); }

bool no_entries(const YAML::Node& node) { return node.IsNull() || (node.IsSequence() && node.size() == 0); }

// A port written as a plain decimal number.
std::optional<unsigned> port_number(const YAML::Node& node) {
  if (!plain(node)) return std::nullopt;
  const std::string& text = node.Scalar();
  if (text.empty() || text.size() > 5 || !base::text::is_ascii_digits(text)) return std::nullopt;
  return static_cast<unsigned>(std::stoul(text));
}

struct Refusal {
  std::string text;
};

class PageConfigWalk {
 public:
  explicit PageConfigWalk(std::uint16_t client_port) : client_port_(client_port) {}

  std::optional<Refusal> top(const YAML::Node& root) {
    if (root.IsNull()) return std::nullopt;
    if (!root.IsMap()) return invalid();
    std::set<std::string> seen;
    for (const auto& entry : root) {
      auto key = key_of(entry.first, seen);
      if (!key) return invalid();
      if (listed(kFileKeys, *key)) return refuse(*key);
      if (auto refused = top_entry(*key, entry.second)) return refused;
      const Section section = listed(kProviderSections, *key) ? Section::kProviders : Section::kOther;
      if (auto refused = walk(entry.second, *key, section, 1)) return refused;
    }
    return std::nullopt;
  }

 private:
  enum class Section { kOther, kProviders, kProvider };

  static std::optional<Refusal> invalid() { return Refusal{std::string(kPageConfigInvalid)}; }
  static std::optional<Refusal> refuse(const std::string& key) { return Refusal{page_config_refusal(key)}; }

  // A mapping key as text: a plain or quoted scalar, once per mapping, never the merge key (which
  // would bring in members this walk does not see where the kernel does).
  static std::optional<std::string> key_of(const YAML::Node& key, std::set<std::string>& seen) {
    if (!key.IsScalar() || (plain(key) && key.Scalar() == "<<")) return std::nullopt;
    if (!seen.insert(key.Scalar()).second) return std::nullopt;
    return key.Scalar();
  }

  std::optional<Refusal> top_entry(const std::string& key, const YAML::Node& value) const {
    if (key == "allow-lan") return plain_false(value) || value.IsNull() ? std::nullopt : refuse(key);
    if (key == "bind-address") {
      return value.IsNull() || (value.IsScalar() && value.Scalar() == "127.0.0.1") ? std::nullopt : refuse(key);
    }
    if (listed(kListenerSections, key)) return no_entries(value) ? std::nullopt : refuse(key);
    if (key == "tun") {
      if (value.IsNull()) return std::nullopt;
      if (!value.IsMap()) return refuse(key);
      for (const auto& member : value) {
        if (member.first.IsScalar() && member.first.Scalar() == "enable" && !plain_false(member.second))
          return refuse("tun.enable");
      }
      return std::nullopt;
    }
    if (key == "dns" && value.IsMap()) {
      for (const auto& member : value) {
        if (member.first.IsScalar() && member.first.Scalar() == "listen" && !empty_text(member.second))
          return refuse("dns.listen");
      }
      return std::nullopt;
    }
    if (key == "port" || key.ends_with("-port")) {
      if (value.IsNull()) return std::nullopt;
      const auto port = port_number(value);
      if (port && (*port == 0 || (key == "mixed-port" && *port == client_port_))) return std::nullopt;
      return refuse(key);
    }
    if (key.starts_with("external-")) return empty_text(value) ? std::nullopt : refuse(key);
    return std::nullopt;
  }

  // The file keys at any depth, a provider's path, and the shape of every mapping.
  std::optional<Refusal> walk(const YAML::Node& node, const std::string& at, Section section, int depth) {
    if (++nodes_ > kMaxNodes || depth > kMaxDepth) return invalid();
    if (node.IsSequence()) {
      for (const auto& item : node)
        if (auto refused = walk(item, at, Section::kOther, depth + 1)) return refused;
      return std::nullopt;
    }
    if (!node.IsMap()) return std::nullopt;
    std::set<std::string> seen;
    for (const auto& entry : node) {
      auto key = key_of(entry.first, seen);
      if (!key) return invalid();
      const std::string path = at + "." + *key;
      if (listed(kFileKeys, *key) || (section == Section::kProvider && *key == "path")) return refuse(path);
      const Section inner = section == Section::kProviders ? Section::kProvider : Section::kOther;
      if (auto refused = walk(entry.second, path, inner, depth + 1)) return refused;
    }
    return std::nullopt;
  }

  std::uint16_t client_port_;
  std::size_t nodes_ = 0;
};

}  // namespace

std::string page_config_refusal(std::string_view key) {
  return fmt::format("内核配置不允许使用 {}：这里的配置只能在本机回环地址上使用客户端自己的端口，不能另开监听，也不能指定本地文件",
                     key);
}

base::Status check_page_config(std::string_view config, std::uint16_t client_port) {
  if (base::text::trim(config).empty()) return {};
  std::optional<Refusal> refused;
  try {
    const YAML::Node root = YAML::Load(std::string(config));
    refused = PageConfigWalk(client_port).top(root);
  } catch (const YAML::Exception&) {
    refused = Refusal{std::string(kPageConfigInvalid)};
  }
  if (refused) return base::fail(std::move(refused->text));
  return {};
}

}  // namespace engine
