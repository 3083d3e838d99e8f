/*
 * Turns a configuration file into the bundle handed to the service. stage_runtime_bundle parses
 * the YAML, stages both provider sections against the canonical configuration directory, adds the
 * geodata files found there and writes the tree back as text. These steps share one StagingState,
 * whose claimed set holds the destinations already taken, so providers get their names before
 * geodata does. Provider paths are rewritten inside the parsed tree, which is why it is emitted
 * last. YAML exceptions are caught at the parse, staging and emit steps and returned as error
 * texts.
 */
#include "engine/service_ipc/runtime_bundle.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "base/text.h"
#include "base/url.h"

namespace engine::service_ipc {

namespace fs = std::filesystem;

namespace {

// Used both for absolute texts and for ".." parts.
constexpr std::string_view kTraversesOutside = "local runtime provider destination traverses outside the runtime";
// Remote providers can end with this text too, since their relative paths pass through the same
// normaliser: a remote path of "." reports it.
constexpr std::string_view kEmptyDestination = "local runtime provider destination is empty";

// Path components, "/" and backslash both separating.
std::vector<std::string> split_components(std::string_view text) {
  // Empty pieces are kept: "a//b" gives "a", "", "b", and an empty text gives one empty piece.
  // Callers have to skip what they do not want.
  std::vector<std::string> out;
  std::string current;
  for (char c : text) {
    if (c == '/' || c == '\\') {
      out.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next piece is
      // collected.
      current.clear();
    } else {
      current += c;
    }
  }
  out.push_back(std::move(current));
  return out;
}

// Judged on the text rather than through fs::path, so Windows forms are recognised on every
// platform. A colon in second place is enough: "C:x" counts as absolute just like "C:\x".
bool is_absolute_text(std::string_view text) {
  if (text.empty()) return false;
  if (text.front() == '/' || text.front() == '\\') return true;
  return text.size() >= 2 && text[1] == ':';
}

// The YAML reader's debug form of a key, as the warnings show it.
std::string debug_key(const YAML::Node& key) {
  if (key.IsScalar()) return "String(\"" + key.Scalar() + "\")";
  if (key.IsNull()) return "Null";
  YAML::Emitter out;
  out << YAML::Flow << key;
  return std::string(out.c_str());
}

// A text value of the mapping, looking through tags; nothing for another kind.
std::optional<std::string> text_member(const YAML::Node& map, const char* key) {
  // The map is const, so looking up an absent key gives an invalid node and adds nothing to the
  // mapping.
  const YAML::Node value = map[key];
  if (!value || !value.IsScalar()) return std::nullopt;
  // An unquoted null is no text.
  if (value.Tag() == "?" && (value.Scalar() == "~" || value.Scalar() == "null" || value.Scalar() == "Null" ||
                             value.Scalar() == "NULL"))
    return std::nullopt;
  // A quoted "null" carries the tag "!" and so arrives here as text. Plain numbers and booleans
  // are scalars as well and come back as they were written.
  return value.Scalar();
}

// Writes the tree keeping what the reader told apart: a quoted scalar stays a text ("123456" must
// not come back as a number), collections keep their key order.
void emit_node(YAML::Emitter& out, const YAML::Node& node) {
  // Anchors are not written: a node reached through an alias is emitted in full at each place it
  // occurs.
  switch (node.Type()) {
    case YAML::NodeType::Map:
      out << YAML::BeginMap;
      for (const auto& entry : node) {
        out << YAML::Key;
        emit_node(out, entry.first);
        out << YAML::Value;
        emit_node(out, entry.second);
      }
      out << YAML::EndMap;
      break;
    case YAML::NodeType::Sequence:
      out << YAML::BeginSeq;
      for (const auto& item : node) emit_node(out, item);
      out << YAML::EndSeq;
      break;
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      // The parser gives a plain scalar without a tag the tag "?". It goes out without forced
      // quotes, so 18888 can still be read as a number.
      if (tag == "?") {
        out << node.Scalar();
      } else if (tag.empty() || tag == "!" || tag == "tag:yaml.org,2002:str") {
        // Quoted in the input, or written here (a rewritten path).
        out << YAML::DoubleQuoted << node.Scalar();
      } else {
        // An explicit tag is written out again with the value, so the type it names survives the
        // round trip.
        out << YAML::VerbatimTag(tag) << node.Scalar();
      }
      break;
    }
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      out << YAML::Null;
      break;
  }
}

bool is_usable_remote_url(const std::string& url) {
  auto parsed = base::Url::parse(url);
  return parsed && parsed->is_http_or_https();
}

// Compares whole components, so "/r/wx" is not under "/r/w", and a path equal to the root counts
// as under it. Links and ".." are not resolved here; callers must pass paths already made
// canonical or lexically normal.
bool under_root(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

// fs::canonical needs the path to exist, so a missing file comes back as an error here.
base::Result<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  auto out = fs::canonical(path, ec);
  if (ec) return base::fail(ec.message());
  return out;
}

// The remotes are searched before the claimed set because a repeat with the same url is harmless
// and succeeds without a second entry. The set alone could not tell that repeat from a clash. A
// destination missing from remotes but already claimed belongs to a local file.
base::Status claim_remote(StagingState& state, StagingState::Remote remote) {
  for (const auto& existing : state.remotes) {
    if (existing.destination != remote.destination) continue;
    if (existing.url == remote.url) return {};
    return base::fail("runtime provider destination " + remote.destination + " is declared for two different sources");
  }
  if (!state.claimed.insert(remote.destination).second)
    return base::fail("runtime provider destination " + remote.destination + " is claimed more than once");
  state.remotes.push_back(std::move(remote));
  return {};
}

base::Result<std::string> remote_destination(const StagingState& state, const std::string& provider_path) {
  // Checked before the walk below, because parts that do not exist yet are appended unresolved and
  // a ".." among them would slip past the comparison with the root.
  for (const auto& part : split_components(provider_path))
    if (part == "..") return base::fail("runtime provider destination traverses outside the runtime");
  if (!is_absolute_text(provider_path)) return normalise_runtime_destination(provider_path);
  // A file the kernel is yet to download: its nearest existing directory decides where it lies.
  fs::path candidate = provider_path;
  // Filled from the innermost part outwards. For /r/w/new/dir/f.yaml with only /r/w existing, it
  // holds f.yaml, dir, new, so it is read in reverse when the path is rebuilt.
  std::vector<fs::path> missing;
  std::error_code ec;
  while (!fs::exists(candidate, ec)) {
    // Ends the walk when there is no further parent to try; without it the loop could stay on the
    // same path forever.
    if (!candidate.has_filename() || candidate == candidate.parent_path())
      return base::fail("runtime provider path has no existing ancestor: " + provider_path);
    missing.push_back(candidate.filename());
    candidate = candidate.parent_path();
  }
  fs::path resolved = TRY(canonical_path(candidate));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;
  return relative_runtime_destination(state.root, resolved);
}

}  // namespace

base::Result<std::string> normalise_runtime_destination(std::string_view relative) {
  // Has to precede the splitting: the loop drops empty parts, so "/abs" would otherwise turn into
  // the plain name "abs".
  if (is_absolute_text(relative)) return base::fail(std::string(kTraversesOutside));
  std::vector<std::string> taken;
  for (auto& part : split_components(relative)) {
    if (part.empty() || part == ".") continue;
    // A ".." is refused rather than folded, so "a/../b" fails although it would stay inside.
    if (part == "..") return base::fail(std::string(kTraversesOutside));
    taken.push_back(base::text::lossy_utf8(part));
  }
  if (taken.empty()) return base::fail(std::string(kEmptyDestination));
  std::string out;
  for (const auto& part : taken) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

base::Result<std::string> relative_runtime_destination(const fs::path& root, const fs::path& path) {
  if (!under_root(root, path)) return base::fail("runtime provider path is outside the config root: " + path.string());
  fs::path rest;
  auto p = path.begin();
  // The check above guarantees that path has at least as many components as root, so this cannot
  // run past its end. A path equal to root leaves nothing over and fails as an empty destination.
  for (auto r = root.begin(); r != root.end(); ++r) ++p;
  for (; p != path.end(); ++p) rest /= *p;
  return normalise_runtime_destination(rest.string());
}

// Rewrites paths in the document and adds to state as it goes. An error can leave both partly
// changed, so the caller has to give up the whole run. A missing, empty or non-mapping section
// counts as success.
base::Status stage_provider_section(YAML::Node& document, std::string_view section, StagingState& state,
                                    std::ostream& warnings) {
  if (!document.IsMap()) return {};
  YAML::Node providers = document[std::string(section)];
  if (!providers || !providers.IsMap() || providers.size() == 0) return {};
  for (auto entry : providers) {
    // Copying a YAML::Node copies a handle, not the data, so the assignment to provider["path"]
    // below changes the document itself.
    YAML::Node provider = entry.second;
    if (!provider.IsMap()) continue;
    auto provider_path = text_member(provider, "path");
    if (!provider_path) continue;
    const std::string key = entry.first.IsScalar() ? entry.first.Scalar() : std::string();
    auto type = text_member(provider, "type");
    std::string destination;
    if (type && *type == "http") {
      auto url = text_member(provider, "url");
      // Only an address the service can fetch from the network goes to it; anything else (a local
      // file address above all) stays the kernel's own business.
      if (!url || !is_usable_remote_url(*url)) {
        warnings << "remote provider " << debug_key(entry.first) << " declares no url; leaving its path to the core\n";
        continue;
      }
      destination = TRY(remote_destination(state, *provider_path));
      TRY_STATUS(claim_remote(state, {destination, *url, key, std::string(section)}));
    } else {
      // A relative path is taken from the configuration directory, not from the process's working
      // directory.
      const fs::path candidate = is_absolute_text(*provider_path) ? fs::path(*provider_path)
                                                                  : state.root / *provider_path;
      std::error_code ec;
      const fs::path resolved = fs::canonical(candidate, ec);
      // Weighs where the path is written against where it resolves. Written inside but resolving
      // outside fails the bundle; a path such as "../x.yaml", already outside as written, only
      // gets the warning below.
      if (!ec && !under_root(state.root, resolved) && under_root(state.root, candidate.lexically_normal())) {
        // Named inside the directory but leading out of it through a link.
        return base::fail("runtime provider path is outside the config root: " + resolved.string());
      }
      if (ec || !under_root(state.root, resolved)) {
        warnings << "local provider " << debug_key(entry.first) << " is unavailable at " << *provider_path
                 << "; leaving its path to the core\n";
        continue;
      }
      destination = TRY(relative_runtime_destination(state.root, resolved));
      // A second provider naming the same file adds no second copy, yet its path is still
      // rewritten below. The same holds when an earlier remote provider has claimed the
      // destination.
      if (state.claimed.insert(destination).second) state.assets.push_back(RuntimeAsset{resolved.string(), destination});
    }
    provider["path"] = destination;
  }
  return {};
}

base::Result<RuntimeBundle> stage_runtime_bundle(const fs::path& config_path, const fs::path& core_path,
                                                 std::ostream& warnings) {
  std::string text;
  {
    std::ifstream in(config_path, std::ios::binary);
    if (!in) return base::fail("failed to read runtime config " + config_path.string());
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad() || !base::text::is_valid_utf8(text)) return base::fail("failed to read runtime config " + config_path.string());
  }
  std::vector<YAML::Node> documents;
  try {
    documents = YAML::LoadAll(text);
  } catch (const YAML::Exception&) {
    return base::fail("failed to parse runtime config " + config_path.string());
  }
  // LoadAll is used so that extra documents are noticed: "a: 1", "---", "b: 2" gives two and is
  // refused, as is an empty file, which gives none.
  if (documents.size() != 1) return base::fail("failed to parse runtime config " + config_path.string());
  YAML::Node document = documents.front();

  if (!config_path.has_parent_path()) return base::fail("runtime config has no parent directory");
  StagingState state;
  // Made canonical because provider paths are resolved the same way before being compared with it;
  // a link in the directory's own path would otherwise make inside files look foreign.
  state.root = TRY(canonical_path(config_path.parent_path()));

  try {
    TRY_STATUS(stage_provider_section(document, "proxy-providers", state, warnings));
    TRY_STATUS(stage_provider_section(document, "rule-providers", state, warnings));
  } catch (const YAML::Exception&) {
    return base::fail("failed to parse runtime config " + config_path.string());
  }

  for (std::string_view name : kGeodataFiles) {
    const fs::path file = state.root / name;
    std::error_code ec;
    // This test follows links, so a link to a regular file gets through and is judged by its
    // target below.
    if (!fs::is_regular_file(file, ec)) continue;
    if (!state.claimed.insert(std::string(name)).second) continue;
    const fs::path resolved = TRY(canonical_path(file));
    // The service copies what it is given with its own rights: a link out of the directory is
    // refused, not followed.
    if (!under_root(state.root, resolved))
      return base::fail("runtime geodata file is outside the config root: " + resolved.string());
    // The destination is the listed name, not the target's: a Country.mmdb linking to
    // data/Country.mmdb is still delivered as Country.mmdb.
    state.assets.push_back(RuntimeAsset{resolved.string(), std::string(name)});
  }

  std::string yaml;
  try {
    YAML::Emitter out;
    emit_node(out, document);
    // The emitter records misuse in its state instead of throwing, so the catch below would not
    // notice it.
    if (!out.good()) return base::fail("failed to serialize service runtime config");
    yaml = out.c_str();
  } catch (const YAML::Exception&) {
    return base::fail("failed to serialize service runtime config");
  }
  if (!base::text::is_valid_utf8(yaml)) return base::fail("failed to serialize service runtime config");

  RuntimeBundle bundle;
  bundle.yaml = std::move(yaml);
  bundle.assets = std::move(state.assets);
  // Only destination and url are handed over; the key and section of the staging record stay
  // behind.
  for (auto& remote : state.remotes) bundle.remote_providers.push_back({remote.destination, remote.url});
  bundle.core_path = base::text::lossy_utf8(core_path.string());
  return bundle;
}

}  // namespace engine::service_ipc
