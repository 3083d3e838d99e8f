/*
 * Turns a server's JSON answer about native lines into an in-memory snapshot tied to one session
 * token, and builds and authorises connections from it. An answer is first read for shape, then
 * checked for meaning, and replaces the snapshot under a mutex; lookups match the token's digest
 * before they return a line. The account side merges the lines into the main subscription answer
 * or resolves a single line, asking the server again when allowed. Accepted network answers are
 * also cached per account, and that cache fills the snapshot only while it is empty.
 */
#include "operator/native_connection.h"

#include <algorithm>
#include <limits>
#include <set>

#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "operator/constants.h"
#include "platform/addresses.h"
#include "storage/private_store.h"
#include "operator/saved_login.h"

namespace op {

namespace {

using base::json::member;

bool is_hex_digit(char c) { return base::text::is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A JSON integer (never a float) within [0, max].
std::optional<std::uint64_t> unsigned_integer(const Json& value, std::uint64_t max) {
  if (!value.is_number_integer()) return std::nullopt;
  // The unsigned case is taken first because a value of 2^63 or more would turn negative if read
  // as int64.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    return v <= max ? std::optional(v) : std::nullopt;
  }
  const auto v = value.get<std::int64_t>();
  // The sign is tested before the cast: -1 would otherwise become 2^64 - 1 and could pass a large
  // max.
  if (v < 0 || static_cast<std::uint64_t>(v) > max) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// ---- reading the answer as the document it must be --------------------------------------------

struct PublicNode {
  std::string node_id;
  std::string name;
  std::string host;
  // Zero gets through the reader and is refused later, when the lines are built.
  std::uint16_t port = 0;
};

// The answer after the type checks but before any check of meaning. Absent optional members keep
// the defaults given here, so an empty string can mean either absent or sent empty.
struct Payload {
  std::uint32_t schema_version = 0;
  bool available = false;
  std::string reason;
  std::string api_origin;
  bool registration_via_control = false;
  std::string subscription_token;
  std::optional<Json> bootstrap;
  std::vector<PublicNode> nodes;
  std::string dns_url;
  std::vector<std::string> bootstrap_ips;
};

// A listed member of the wrong type, null included, fails; an absent one takes its default.
bool optional_string(const Json& object, std::string_view key, std::string& out) {
  const Json* value = member(object, key);
  // The output is left untouched, so the value the caller initialised it with serves as the
  // default.
  if (value == nullptr) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

bool optional_bool(const Json& object, std::string_view key, bool& out) {
  const Json* value = member(object, key);
  if (value == nullptr) return true;
  if (!value->is_boolean()) return false;
  out = value->get<bool>();
  return true;
}

bool required_string(const Json& object, std::string_view key, std::string& out) {
  // Presence is tested first because optional_string reports an absent key as success. An empty
  // string still counts as present.
  return member(object, key) != nullptr && optional_string(object, key, out);
}

std::optional<PublicNode> read_public_node(const Json& node) {
  if (!node.is_object()) return std::nullopt;
  PublicNode out;
  if (!required_string(node, "node_id", out.node_id) || !required_string(node, "name", out.name)) return std::nullopt;
  const Json* endpoint = member(node, "endpoint");
  if (endpoint == nullptr || !endpoint->is_object() || !required_string(*endpoint, "host", out.host)) return std::nullopt;
  const Json* port = member(*endpoint, "port");
  if (port == nullptr) return std::nullopt;
  // The bound of 65535 makes the narrowing cast below lossless: 65536, -1 and 80.0 all end here as
  // nullopt.
  auto value = unsigned_integer(*port, std::numeric_limits<std::uint16_t>::max());
  if (!value) return std::nullopt;
  out.port = static_cast<std::uint16_t>(*value);
  return out;
}

// Checks shape and types only; parse_native_subscription applies the rules on values. One
// malformed node or bootstrap IP makes the whole answer unreadable, and members not looked up here
// are ignored.
std::optional<Payload> read_payload(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  Payload out;
  const Json* version = member(answer, "schema_version");
  if (version == nullptr) return std::nullopt;
  auto schema = unsigned_integer(*version, std::numeric_limits<std::uint32_t>::max());
  if (!schema) return std::nullopt;
  out.schema_version = static_cast<std::uint32_t>(*schema);
  const Json* available = member(answer, "available");
  if (available == nullptr || !available->is_boolean()) return std::nullopt;
  out.available = available->get<bool>();
  if (!optional_string(answer, "reason", out.reason) || !optional_string(answer, "api_origin", out.api_origin) ||
      !optional_bool(answer, "registration_via_control", out.registration_via_control) ||
      !optional_string(answer, "subscription_token", out.subscription_token))
    return std::nullopt;
  // Null counts as absent here, unlike for the string and boolean members, and any other JSON type
  // is kept as it came.
  if (const Json* bootstrap = member(answer, "bootstrap"); bootstrap != nullptr && !bootstrap->is_null())
    out.bootstrap = *bootstrap;
  // An absent list means no nodes, while null or any other non-array fails.
  if (const Json* nodes = member(answer, "nodes")) {
    if (!nodes->is_array()) return std::nullopt;
    for (const Json& node : *nodes) {
      auto read = read_public_node(node);
      if (!read) return std::nullopt;
      out.nodes.push_back(std::move(*read));
    }
  }
  // The object may be left out, but once present it needs both members. The IP list may be empty,
  // and its entries are checked as strings, not as addresses.
  if (const Json* dns = member(answer, "dns")) {
    if (!dns->is_object() || !required_string(*dns, "url", out.dns_url)) return std::nullopt;
    const Json* ips = member(*dns, "bootstrap_ips");
    if (ips == nullptr || !ips->is_array()) return std::nullopt;
    for (const Json& ip : *ips) {
      if (!ip.is_string()) return std::nullopt;
      out.bootstrap_ips.push_back(ip.get<std::string>());
    }
  }
  return out;
}

// Maps the server's reason to a status and a user-facing warning. Matching is exact, so an empty
// or unknown reason gets the last pair, which asks the user to retry later.
std::pair<std::string, std::string> unavailable_status(const std::string& reason) {
  if (reason == "plugin_unavailable") return {"unavailable", "Vexpath 专用订阅接口不可用；普通线路仍可使用"};
  if (reason == "https_api_required") return {"unsupported", "Vexpath 接口需要有效的 HTTPS 地址；普通线路仍可使用"};
  if (reason == "native_credential_unavailable")
    return {"unsupported", "无法取得 Vexpath 原生订阅凭据；普通线路仍可使用"};
  if (reason == "native_credential_rejected")
    return {"failed", "Vexpath 订阅鉴权被上游拒绝，请管理员核对订阅凭据及接口访问规则；普通线路仍可使用"};
  return {"failed", "Vexpath 原生线路暂未同步，请稍后重试；普通线路仍可使用"};
}

bool is_valid_api_origin(const std::string& text) {
  // The URL Standard accepts a bare colon with no port after it and drops it, so this has to be
  // caught in the raw text before parsing.
  if (text.ends_with(':')) return false;
  auto url = base::Url::parse(text);
  if (!url || !url->is_https() || url->has_credentials() || !url->has_host()) return false;
  // The brackets are taken off so that an IPv6 literal reaches the address parser in plain form.
  if (!is_valid_native_host(url->host_unbracketed())) return false;
  // The text must be an origin alone: a longer path, a query or a fragment refuses it.
  return url->path_is_root() && !url->has_query() && !url->has_fragment();
}

bool is_valid_subscription_token(const std::string& token) {
  return token.size() == 32 && std::all_of(token.begin(), token.end(), base::text::is_ascii_alphanumeric);
}

bool is_valid_name(const std::string& name) {
  // Trimming serves only the blank test; the name is kept with its outer spaces. The limit counts
  // bytes, so a character of three UTF-8 bytes uses three of them.
  return !base::text::trim(name).empty() && name.size() <= kNativeNameMaxBytes && !base::text::has_control(name);
}

std::optional<std::string> kvr_node_id(const NativeNode& line) {
  const Json* id = member(line.parameters, "kvr_node_id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// The first line whose `kvr_node_id` equals `node_id`, ASCII case ignored.
const NativeNode* find_by_id(const NativeSnapshot& state, std::string_view node_id) {
  for (const auto& line : state.lines) {
    auto id = kvr_node_id(line);
    // The pointer refers into state.lines, so it is good only until the snapshot is replaced or
    // reset. find_line uses it while still holding the mutex.
    if (id && base::text::equals_ignore_ascii_case(*id, node_id)) return &line;
  }
  return nullptr;
}

bool same_digest(const SessionDigest& a, const SessionDigest& b) { return base::crypto::constant_time_equal(a, b); }

// Gives the digest as an array of numbers, so bytes 0x0a and 0xff become [10,255]. The array is
// part of the hashed text of a line fingerprint, so another form here would change all
// fingerprints.
Json digest_json(const SessionDigest& digest) {
  Json out = Json::array();
  for (auto byte : digest) out.push_back(static_cast<unsigned>(byte));
  return out;
}

// The userinfo percent-encode set of the URL Standard.
std::string encode_userinfo(std::string_view text) {
  static constexpr std::string_view kSet = " \"#<>?`{}/:;=@[\\]^|";
  std::string out;
  for (char c : text) {
    // Plain char may be signed; without this cast a non-ASCII byte would be negative and index
    // kHex out of bounds.
    const auto byte = static_cast<unsigned char>(c);
    // Non-ASCII text is encoded byte by byte. A colon becomes %3A, so one inside a user name
    // cannot be taken for the separator before the password.
    if (byte < 0x20 || byte > 0x7E || kSet.find(c) != std::string_view::npos) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// `href` with its user information replaced.
std::string with_userinfo(const std::string& href, const std::string& userinfo) {
  // The text must contain "://"; control_proxy_url passes the href of a parsed URL that has a
  // host. For scheme http and the rest a:b@h:1/p, start is 7, the authority ends at 14, the @ is
  // at 10 and the host begins at 11.
  const std::size_t start = href.find("://") + 3;
  const std::size_t authority_end = std::min(href.find_first_of("/?#", start), href.size());
  // Searching backwards from the end of the authority finds the last @ inside it and passes over
  // one in the path or query. An @ before start is ruled out on the next line.
  const std::size_t at = href.rfind('@', authority_end);
  const std::size_t host_start = at != std::string::npos && at >= start ? at + 1 : start;
  return href.substr(0, start) + userinfo + "@" + href.substr(host_start);
}

}  // namespace

// Lets the snapshot, the cache record and the line fingerprints identify a session without holding
// its token.
SessionDigest session_token_digest(std::string_view token) { return base::crypto::sha256(base::crypto::as_bytes(token)); }

// Accepts the 8-4-4-4-12 layout in either letter case. The version and variant digits are not
// looked at, so callers that compare ids must settle the case themselves.
bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

// Tries the text as IPv4, then IPv6, then a host name. An address literal is decided in its own
// branch and does not fall through, since the name rules would accept dotted digits such as the
// all-zero IPv4 address.
bool is_valid_native_host(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  if (const auto v4 = platform::parse_ipv4(text)) {
    const auto& b = *v4;
    const bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    const bool multicast = b[0] >= 224 && b[0] <= 239;
    return !unspecified && !multicast;
  }
  if (const auto v6 = platform::parse_ipv6(text)) {
    const std::uint8_t* b = v6->data();
    const bool unspecified = std::all_of(b, b + 16, [](unsigned char x) { return x == 0; });
    const bool multicast = b[0] == 0xff;
    // Ten zero bytes followed by two 0xff bytes mark an IPv4 address carried in IPv6. It is
    // refused because it would otherwise bypass the IPv4 checks above.
    const bool mapped = std::all_of(b, b + 10, [](unsigned char x) { return x == 0; }) && b[10] == 0xff && b[11] == 0xff;
    return !unspecified && !multicast && !mapped;
  }
  std::string_view name = text;
  // Removes the one dot that may end a fully qualified name. With two, "a.." becomes "a." and
  // fails on its empty last label. The 253 limit was applied with the dot included.
  if (name.ends_with('.')) name.remove_suffix(1);
  std::size_t start = 0;
  while (true) {
    // When no dot is left, find gives npos and min turns it into the name's end, which marks the
    // last label. For "ab.c" the labels are [0,2) and [3,4).
    const std::size_t end = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return base::text::is_ascii_alphanumeric(c) || c == '-'; }))
      return false;
    if (end == name.size()) return true;
    start = end + 1;
  }
}

Json NativeNode::to_json() const {
  return Json{{"name", name}, {"protocol", protocol}, {"server", server}, {"port", port}, {"parameters", parameters}};
}

// Ties a line to the session and to what is needed to reach it. The name is left out, so a renamed
// line keeps its fingerprint, while a new session, protocol, server, port or parameter changes it.
// Hashing a JSON array keeps the field borders distinct.
SessionDigest native_line_fingerprint(const SessionDigest& session, const NativeNode& line) {
  const Json material = Json::array({digest_json(session), line.protocol, line.server, line.port, line.parameters});
  return base::crypto::sha256(base::crypto::as_bytes(base::json::dump(material)));
}

base::Result<NativeSubscriptionResult> parse_native_subscription(std::optional<NativeSnapshot>& state,
                                                                 std::string_view session_token, const Json& answer,
                                                                 std::chrono::steady_clock::time_point now) {
  // The old snapshot goes first, so a refused or unavailable answer leaves none behind. Callers
  // hold the mutex, which hides the gap from other threads.
  state.reset();
  auto payload = read_payload(answer);
  if (!payload) return base::fail(std::string(kNativeAnswerInvalid));
  // Too many nodes gives the same error as an unknown schema version.
  if (payload->schema_version != 1 || payload->nodes.size() > kNativeMaxLines)
    return base::fail(std::string(kNativeVersionUnsupported));
  if (!payload->available) {
    // An unavailable answer that still carries nodes, a token or an origin contradicts itself, so
    // it is an error and not a status.
    if (!payload->nodes.empty() || !payload->subscription_token.empty() || !payload->api_origin.empty())
      return base::fail(std::string(kNativeStateInvalid));
    auto [status, warning] = unavailable_status(payload->reason);
    // This is a success with no lines: the caller gets a status and a warning to show, and the
    // snapshot stays empty.
    return NativeSubscriptionResult{{}, status, warning};
  }
  if (!is_valid_api_origin(payload->api_origin) || !is_valid_subscription_token(payload->subscription_token))
    return base::fail(std::string(kNativeCredentialsInvalid));

  std::vector<NativeNode> lines;
  std::set<std::string> seen;
  for (const auto& node : payload->nodes) {
    // Lowering the case before the insert makes two ids that differ only in case count as
    // duplicates. It also gives authorises the form it compares exactly.
    std::string id = base::text::ascii_lower(node.node_id);
    if (!is_uuid_text(id) || !seen.insert(id).second) return base::fail(std::string(kNativeLinesInvalid));
    if (!is_valid_name(node.name)) return base::fail(std::string(kNativeLinesInvalid));
    if (!is_valid_native_host(node.host) || node.port == 0) return base::fail(std::string(kNativeLinesInvalid));
    lines.push_back(NativeNode{node.name, "vexpath", node.host, node.port, Json{{"kvr_node_id", std::move(id)}}});
  }
  // Assigned only after all nodes have passed, so there is no partial snapshot. The lines are
  // copied here because the result below takes the vector itself. An available answer with no
  // nodes is accepted too.
  state = NativeSnapshot{payload->api_origin,
                         payload->subscription_token,
                         payload->dns_url,
                         payload->bootstrap_ips,
                         payload->bootstrap,
                         payload->registration_via_control,
                         lines,
                         now,
                         session_token_digest(session_token)};
  return NativeSubscriptionResult{std::move(lines), "available", std::nullopt};
}

// The proxy URL can carry a user name and password, so it and the subscription token appear only
// as "<set>" or empty. The bootstrap data is written out in full.
std::string describe(const NativeConnection& c) {
  std::string out = "NativeConnection{api_origin=" + c.api_origin + ", registration_origin=" + c.registration_origin;
  out += ", control_proxy_url=" + std::string(c.control_proxy_url.empty() ? "" : "<set>");
  out += ", subscription_token=" + std::string(c.subscription_token.empty() ? "" : "<set>");
  out += ", node_id=" + c.node_id + ", device_name=" + c.device_name + ", doh_url=" + c.doh_url;
  out += ", doh_bootstrap_ips=" + std::to_string(c.doh_bootstrap_ips.size());
  out += ", bootstrap=" + (c.bootstrap ? base::json::dump(*c.bootstrap) : std::string("none"));
  out += ", fingerprint=" + base::hex_encode(c.fingerprint) + "}";
  return out;
}

// GoogleTest finds this by argument-dependent lookup, so a failed comparison prints the masked
// text from describe.
void PrintTo(const NativeConnection& connection, std::ostream* out) { *out << describe(connection); }

// ---- the snapshot ------------------------------------------------------------------------------

base::Result<NativeSubscriptionResult> NativeSubscriptionState::apply(std::string_view session_token,
                                                                      const Json& answer) {
  // Held for the whole parse, so no other caller sees the state between its reset and its refill.
  std::lock_guard lock(mutex_);
  return parse_native_subscription(state_, session_token, answer, clock_.monotonic_now());
}

void NativeSubscriptionState::forget() {
  std::lock_guard lock(mutex_);
  state_.reset();
}

bool NativeSubscriptionState::empty() {
  std::lock_guard lock(mutex_);
  return !state_;
}

// Gives the connection data for one line, or nullopt without saying whether the snapshot is
// missing, belongs to another session, is too old or lacks the id.
std::optional<NativeLineMatch> NativeSubscriptionState::find_line(std::string_view session_token,
                                                                  std::string_view node_id, bool check_freshness) {
  std::lock_guard lock(mutex_);
  if (!state_ || !same_digest(state_->session_digest, session_token_digest(session_token))) return std::nullopt;
  // The monotonic clock keeps changes of the system time out of the age. An age exactly at the
  // limit still passes.
  if (check_freshness && clock_.monotonic_now() - state_->fetched_at > kNativeSnapshotFreshness) return std::nullopt;
  const NativeNode* line = find_by_id(*state_, node_id);
  if (line == nullptr) return std::nullopt;
  return NativeLineMatch{state_->api_origin,    state_->subscription_token,       state_->dns_url,
                         state_->bootstrap_ips, state_->bootstrap,                state_->registration_via_control,
                         native_line_fingerprint(state_->session_digest, *line)};
}

// Tells whether a connection built earlier still agrees with the current snapshot. The snapshot's
// age is not considered.
bool NativeSubscriptionState::authorises(std::string_view session_token, const NativeConnection& c) {
  std::lock_guard lock(mutex_);
  if (!state_ || !same_digest(state_->session_digest, session_token_digest(session_token))) return false;
  // A registration origin must be set exactly when the flag is. With the flag on and the origin
  // empty, both sides are true and the connection is refused; with the flag off and an origin set,
  // both are false and it is refused as well.
  if (state_->api_origin != c.api_origin || c.registration_origin.empty() == state_->registration_via_control ||
      state_->subscription_token != c.subscription_token)
    return false;
  return std::any_of(state_->lines.begin(), state_->lines.end(), [&](const NativeNode& line) {
    auto id = kvr_node_id(line);
    // Ids are compared exactly, since both sides were lower-cased when built. The fingerprint
    // catches a line that kept its id but moved to another server or port.
    return id && *id == c.node_id && same_digest(native_line_fingerprint(state_->session_digest, line), c.fingerprint);
  });
}

void NativeSubscriptionState::restore_if_empty(std::string_view session_token, const Json& answer) {
  std::lock_guard lock(mutex_);
  // Test and parse share one lock, so a snapshot from a live answer is not overwritten by the
  // cached one. A cached answer that is refused leaves the state empty; an accepted one takes the
  // current time as its fetch time.
  if (state_) return;
  (void)parse_native_subscription(state_, session_token, answer, clock_.monotonic_now());
}

// ---- native-connection.json ----------------------------------------------------------------------

std::string native_connection_cache_text(std::string_view application_id, std::string_view origin,
                                         std::string_view session_token, const Json& response) {
  base::json::OrderedJson record;
  record["application_id"] = std::string(application_id);
  record["origin"] = std::string(origin);
  record["owner"] = base::json::OrderedJson::array();
  for (auto byte : session_token_digest(session_token)) record["owner"].push_back(static_cast<unsigned>(byte));
  // The response goes through text because the ordered JSON type differs from Json.
  record["response"] = base::json::OrderedJson::parse(base::json::dump(response));
  return base::json::dump(record);
}

base::Result<NativeConnectionCache> parse_native_connection_cache(std::string_view text) {
  const std::string invalid = "native connection cache invalid";
  auto parsed = base::json::parse(text);
  if (!parsed || !parsed->is_object()) return base::fail(invalid);
  NativeConnectionCache out;
  if (!required_string(*parsed, "application_id", out.application_id) ||
      !required_string(*parsed, "origin", out.origin))
    return base::fail(invalid);
  const Json* owner = member(*parsed, "owner");
  // The array must have exactly the digest's length, 32 entries for SHA-256, so the loop below
  // fills the whole owner field.
  if (owner == nullptr || !owner->is_array() || owner->size() != out.owner.size()) return base::fail(invalid);
  for (std::size_t i = 0; i < out.owner.size(); ++i) {
    auto byte = unsigned_integer((*owner)[i], 255);
    if (!byte) return base::fail(invalid);
    out.owner[i] = static_cast<std::uint8_t>(*byte);
  }
  // The response may be any JSON value, null included; its content is checked when it is restored
  // into the snapshot.
  const Json* response = member(*parsed, "response");
  if (response == nullptr) return base::fail(invalid);
  out.response = *response;
  return out;
}

base::Status write_native_connection_cache(const std::filesystem::path& account_dir, const RouteConfig& config,
                                           std::string_view session_token, const Json& response) {
  // The application id, the origin and the token's digest are stored with the response so that
  // loading can refuse a record that belongs to another application, origin or session.
  return storage::write_private_cache(account_dir / kNativeConnectionCache,
                             native_connection_cache_text(config.application_id, config.default_origin,
                                                          session_token, response));
}

// ---- the side request -----------------------------------------------------------------------------

NativeSideRequest::NativeSideRequest(RequestPipeline& pipeline, AccountClient client, TokenSlot token)
    : token_(std::move(token)) {
  // The thread owns its copies of the client and the token.
  thread_ = std::thread([this, &pipeline, client = std::move(client), slot = token_]() mutable {
    // The outcome needs no lock because join() waits for the thread before reading it. The
    // pipeline and this object are captured by address, so both must stay in place until the
    // thread ends. Changes to the thread's slot do not reach token_.
    outcome_ = pipeline.send_account_request(client, slot, "__native-kvr", Json::object());
  });
}

NativeSideRequest::~NativeSideRequest() {
  // Destroying a joinable std::thread terminates the program, and the thread still writes to
  // outcome_, so an abandoned request is waited for here.
  if (thread_.joinable()) thread_.join();
}

base::Result<Json> NativeSideRequest::join() {
  // After the first call the thread is no longer joinable, so a repeated call returns the stored
  // outcome.
  if (thread_.joinable()) thread_.join();
  return outcome_;
}

// ---- the account side ------------------------------------------------------------------------------

base::Result<Json> NativeLines::finish_subscription_content(const AccountClient& client, NativeSideRequest& side,
                                                            TokenSlot token_after, base::Result<Json> main) {
  base::Result<Json> native = side.join();
  // If the token changed while the main request ran, the side answer belongs to the old one, so it
  // is dropped and requested again with the new token.
  if (token_after != side.token()) {
    // The request works on a copy, so whatever it does to the slot, the merge still checks
    // token_after.
    TokenSlot copy = token_after;
    native = deps_.pipeline.send_account_request(client, copy, "__native-kvr", Json::object());
  }
  return merge_native_lines(token_after, std::move(main), native);
}

base::Result<Json> NativeLines::merge_native_lines(const TokenSlot& token_used, base::Result<Json> main,
                                                   const base::Result<Json>& native) {
  // The hold lasts until the function returns, so the token check, the new snapshot and the cache
  // write all happen under it.
  auto hold = session_.hold();
  if (hold.token() != token_used || device_revoked()) return base::fail(std::string(kNativeSessionChanged));

  std::optional<NativeSubscriptionResult> result;
  // Without a token there is no session to tie a snapshot to, so two empty slots pass the check
  // above but end in the failed branch. A refused answer ends there as well.
  if (native && token_used) {
    auto applied = deps_.state.apply(*token_used, *native);
    if (applied) result = std::move(*applied);
  }
  if (!result) {
    // A failed request has not touched the state, so the earlier snapshot is dropped explicitly.
    // The main answer survives, marked as failed if it is an object; a main error is returned
    // unchanged.
    deps_.state.forget();
    if (!main) return main;
    if (main->is_object()) {
      (*main)["kvrNodes"] = Json::array();
      (*main)["kvrStatus"] = "failed";
      (*main)["kvrWarning"] = std::string(kNativeSyncFailedWarning);
    }
    return main;
  }
  // The cache is best effort: a missing directory or failed write does not affect the answer.
  // Unavailable answers are stored too, since apply accepts them.
  if (auto dir = deps_.neighbours.account_dir()) (void)write_native_connection_cache(*dir, deps_.config, *token_used, *native);
  if (!main) {
    // If the main request failed, native lines alone are enough for an answer with empty text and
    // a warning. Without any lines the main error stands.
    if (result->lines.empty()) return main;
    main = Json{{"text", ""}, {"legacyWarning", std::string(kLegacyLinesMissingWarning)}};
  }
  if (!main->is_object()) return base::fail(std::string(kNativeLineJsonInvalid));
  Json nodes = Json::array();
  for (const auto& line : result->lines) nodes.push_back(line.to_json());
  (*main)["kvrNodes"] = std::move(nodes);
  (*main)["kvrStatus"] = result->status;
  if (result->warning) (*main)["kvrWarning"] = *result->warning;
  return main;
}

base::Result<NativeSubscriptionResult> NativeLines::fetch_native_subscription(const AccountClient& client,
                                                                              TokenSlot& slot,
                                                                              const std::filesystem::path& dir) {
  const Json answer = TRY(deps_.pipeline.request_with_login(client, slot, "__native-kvr", Json::object(), dir));
  // Checked again after the request, because the device may have been revoked while it ran.
  if (device_revoked()) {
    deps_.state.forget();
    return base::fail(std::string(kDeviceOffline));
  }
  if (!slot) return base::fail(std::string(kSessionExpired));
  // A refused answer returns here, before the write below, so it does not replace the cached one.
  auto result = TRY(deps_.state.apply(*slot, answer));
  (void)write_native_connection_cache(dir, deps_.config, *slot, answer);
  return result;
}

// An empty string means that no proxy is to be used. A proxy that is switched on but cannot be
// used is an error instead, so the connection does not go ahead without it.
base::Result<std::string> NativeLines::control_proxy_url() {
  const UpstreamProxyPreference preference = TRY(deps_.upstream_proxy.load());
  if (!preference.builtin_proxy || preference.proxy_url.empty()) return std::string();
  auto url = base::Url::parse(preference.proxy_url);
  static constexpr std::array<std::string_view, 4> kSchemes = {"http", "https", "socks5", "socks5h"};
  if (!url || std::find(kSchemes.begin(), kSchemes.end(), url->scheme()) == kSchemes.end() || !url->has_host())
    return base::fail(std::string(kBuiltinProxyInvalid));
  // A password without a user name is ignored, and the URL is returned as parsed.
  if (preference.proxy_username.empty()) return url->href();
  // The two parts are encoded separately and joined with a raw colon, so user "a:b" with password
  // "c" gives a%3Ab:c.
  std::string userinfo = encode_userinfo(preference.proxy_username);
  if (!preference.proxy_password.empty()) userinfo += ":" + encode_userinfo(preference.proxy_password);
  return with_userinfo(url->href(), userinfo);
}

// Looks for the line in the snapshot, asks the server if that fails and may_refresh allows it, and
// then adds the proxy, policy and registration settings. Any failing step ends the call with its
// error, so a partly filled connection is not returned.
base::Result<NativeConnection> NativeLines::resolve_native_connection(std::string_view node_id, bool may_refresh) {
  if (!is_uuid_text(node_id)) return base::fail(std::string(kNativeLineIdInvalid));
  if (device_revoked()) {
    deps_.state.forget();
    return base::fail(std::string(kDeviceOffline));
  }
  std::optional<NativeLineMatch> match;
  // The age limit applies only when refreshing is not allowed. With may_refresh set, a matching
  // line is used at any age and no request is sent.
  if (TokenSlot token = session_.snapshot()) match = deps_.state.find_line(*token, node_id, !may_refresh);
  if (!match) {
    if (!may_refresh) return base::fail(std::string(kNativeLineUnauthorized));
    auto hold = session_.hold();
    TokenSlot& slot = hold.token();
    // Looks again under the hold, because another caller may have filled the snapshot since the
    // first lookup; a hit here saves a request.
    if (slot) match = deps_.state.find_line(*slot, node_id, false);
    if (!match) {
      const AccountClient client = TRY(deps_.neighbours.build_client());
      const auto dir = TRY(deps_.neighbours.account_dir());
      auto fetched = fetch_native_subscription(client, slot, dir);
      if (!fetched) return std::unexpected(fetched.error());
      // The slot is read again because the fetch received it by reference. If the new answer lacks
      // the id too, the line counts as unauthorised.
      if (slot) match = deps_.state.find_line(*slot, node_id, false);
      if (!match) return base::fail(std::string(kNativeLineUnauthorized));
    }
  }
  if (device_revoked()) return base::fail(std::string(kDeviceOffline));
  const std::string doh_url = TRY(deps_.neighbours.policy_doh_url());
  NativeConnection out;
  out.api_origin = match->api_origin;
  // Set only when the flag is on, which is the pairing authorises checks for.
  out.registration_origin = match->registration_via_control ? deps_.routes.peek_api_origin() : std::string();
  out.control_proxy_url = TRY(control_proxy_url());
  out.subscription_token = match->subscription_token;
  out.node_id = base::text::ascii_lower(node_id);
  out.device_name = std::string(kNativeDeviceName);
  out.doh_url = doh_url;
  // The IPs came with the answer's own DNS URL, so they are passed on only if the policy names
  // exactly that URL; otherwise the list stays empty.
  if (match->dns_url == doh_url) out.doh_bootstrap_ips = match->bootstrap_ips;
  out.bootstrap = match->bootstrap;
  out.fingerprint = match->fingerprint;
  return out;
}

bool NativeLines::native_node_still_authorised(const NativeConnection& connection) {
  if (device_revoked()) return false;
  TokenSlot token = session_.snapshot();
  if (!token) return false;
  return deps_.state.authorises(*token, connection);
}

// Returns the digest of the current token as hex, 64 characters for SHA-256, so callers can tell
// sessions apart without getting the token.
base::Result<std::string> NativeLines::session_fingerprint() {
  if (device_revoked()) return base::fail(std::string(kDeviceOffline));
  TokenSlot token = session_.snapshot();
  if (!token) return base::fail(std::string(kSignInFirst));
  return base::hex_encode(session_token_digest(*token));
}

// Restores the saved token and the cached lines without a request. The epoch is the one the caller
// saw: if it has moved on, the session has changed and nothing is restored. Each failure just
// returns, leaving the snapshot as it was.
void NativeLines::load_native_connection_cache(std::uint64_t epoch) {
  auto dir = deps_.neighbours.account_dir();
  if (!dir) return;
  auto saved = read_saved_login(*dir, deps_.config.default_origin);
  if (!saved || !*saved || !(*saved)->auto_login || !(*saved)->token) return;
  std::string token;
  {
    auto hold = session_.hold();
    // A token that is already present is kept, so the saved one does not replace a newer sign-in.
    if (deps_.neighbours.session_epoch() == epoch && !hold.token()) hold.token() = (*saved)->token;
  }
  {
    auto hold = session_.hold();
    // Takes whichever token is now in the slot, the saved one or another, provided the epoch still
    // matches. The hold ends with this block, so the cache file is read without it.
    if (deps_.neighbours.session_epoch() != epoch || !hold.token()) return;
    token = *hold.token();
  }
  auto text = storage::read_private_cache(*dir / kNativeConnectionCache);
  if (!text || text->size() > kNativeConnectionCacheMaxBytes) return;
  auto cache = parse_native_connection_cache(*text);
  if (!cache) return;
  // A record from another application, origin or session is ignored, and the file stays in place.
  if (cache->application_id != deps_.config.application_id || cache->origin != deps_.config.default_origin ||
      !same_digest(cache->owner, session_token_digest(token)))
    return;
  deps_.state.restore_if_empty(token, cache->response);
}

}  // namespace op
