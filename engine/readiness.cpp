/*
 * Asks a kernel's controller over HTTP how far it has come, and polls until the answer fits or a
 * time limit passes. The TUN functions share one reading of a /configs answer: a missing or
 * mistyped tun.enable is unknown, not off. A change goes out as PATCH and counts once a second
 * read confirms it. The hosted switch builds on that, tries to put the old state back after a
 * failure, and updates the stored session only after the kernel agrees.
 */
#include "engine/readiness.h"

#include <mutex>
#include <thread>

#include "engine/engine_state.h"

namespace engine {

namespace {

using Clock = std::chrono::steady_clock;

// The `tun` object of a /configs answer, when there is one.
const nlohmann::json* tun_of(const nlohmann::json& answer) {
  if (!answer.is_object()) return nullptr;
  auto it = answer.find("tun");
  if (it == answer.end() || !it->is_object()) return nullptr;
  return &*it;
}

std::optional<bool> enable_of(const nlohmann::json& answer) {
  const auto* tun = tun_of(answer);
  if (!tun) return std::nullopt;
  auto it = tun->find("enable");
  if (it == tun->end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// JSON equality where an integer never equals a floating-point number.
bool same_value(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number_float() != b.is_number_float()) return false;
  if (a.is_number() && b.is_number() && !a.is_number_float()) {
    // Signed and unsigned integers of one value are the same number.
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    // Here one side is signed and the other unsigned. Values above the signed range turn negative
    // in the conversion, so both must be non-negative: otherwise -1 would match
    // 18446744073709551615.
    auto as = a.get<std::int64_t>(), bs = b.get<std::int64_t>();
    return as >= 0 && bs >= 0 && as == bs;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_value(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

bool tun_ready(const nlohmann::json& answer, bool enable, const nlohmann::json& config) {
  auto state = enable_of(answer);
  if (!state || *state != enable) return false;
  // Not null, because enable_of found a value inside this same object.
  const auto* reported = tun_of(answer);
  const auto* wanted = tun_of(config);
  if (!wanted) return true;
  for (const char* key : {"mtu", "auto-route"}) {
    auto w = wanted->find(key);
    // Keys the configuration leaves out are not compared; one it sets must be reported, with 9000
    // and 9000.0 counted as different.
    if (w == wanted->end()) continue;
    auto r = reported->find(key);
    if (r == reported->end() || !same_value(*w, *r)) return false;
  }
  return true;
}

}  // namespace

base::Status wait_controller_ready(const ControllerEndpoint& endpoint, WaitLimits limits) {
  auto started = Clock::now();
  for (;;) {
    if (controller_request(endpoint, "/version", false)) return {};
    std::this_thread::sleep_for(limits.poll);
    // Checked after the request and the pause, so even a limit of zero gives one try.
    if (Clock::now() - started >= limits.limit)
      return base::fail(base::ErrorKind::kTimeout, std::string(kControllerStartTimedOut));
  }
}

base::Result<bool> read_tun_state(const ControllerEndpoint& endpoint) {
  auto answer = TRY(controller_request(endpoint, "/configs", false));
  auto state = enable_of(answer);
  if (!state) return base::fail(std::string(kTunStateUnverifiable));
  return *state;
}

base::Status apply_tun_state(const ControllerEndpoint& endpoint, bool enable) {
  ControllerExchange patch;
  patch.method = "PATCH";
  patch.path = "/configs";
  patch.body = nlohmann::json{{"tun", {{"enable", enable}}}}.dump();
  patch.timeout = endpoint.limits.tun_patch;
  patch.read_body = false;
  auto answer = controller_exchange(endpoint, patch);
  // Without an answer the kernel may still have taken the change, so the error does not claim
  // either state.
  if (!answer) return base::fail(std::string(kTunRequestIncomplete));
  if (answer->status < 200 || answer->status > 299)
    return base::fail(std::string(kTunStatusPrefix) + std::to_string(answer->status));
  bool now = TRY(read_tun_state(endpoint));
  if (now != enable) return base::fail(std::string(kTunStateNotApplied));
  return {};
}

base::Status wait_tun_ready(const ControllerEndpoint& endpoint, bool enable, std::string_view config,
                            WaitLimits limits) {
  auto parsed = nlohmann::json::parse(config, nullptr, false);
  // Parsing without exceptions yields a discarded value; testing it first makes bad text fail at
  // once instead of after the whole wait.
  if (parsed.is_discarded()) return base::fail(std::string(kTunConfigInvalid));
  auto deadline = Clock::now() + limits.limit;
  for (;;) {
    // A failed request counts as not ready yet. A pause may end past the deadline, and one more
    // request is then made before giving up.
    auto answer = controller_request(endpoint, "/configs", false);
    if (answer && tun_ready(*answer, enable, parsed)) return {};
    if (Clock::now() >= deadline) return base::fail(std::string(kTunNotReady));
    std::this_thread::sleep_for(limits.poll);
  }
}

base::Status switch_hosted_tun(tun_service::Runtime& service, bool enable) {
  auto session = current_service_session(service);
  if (!session) return base::fail(std::string(kServiceKernelNotRunning));
  bool current = TRY(read_tun_state(session->endpoint));
  if (current != enable) {
    if (auto applied = apply_tun_state(session->endpoint, enable); !applied) {
      auto first = applied.error().text;
      // Tried after any failure, since a lost answer leaves the real state open; the restore is
      // read back too.
      if (auto restored = apply_tun_state(session->endpoint, current); restored)
        return base::fail(first + std::string(kTunRestored));
      else
        return base::fail(first + std::string(kTunRestoreFailed) + restored.error().text);
    }
  }
  auto slot = service.service_session;
  if (!slot) return base::fail(std::string(kKernelGoneDuringSwitch));
  // Taken after the kernel requests above, which can be slow, so this lock is not held across
  // them.
  std::lock_guard lock(slot->lock);
  auto& stored = slot->session;
  // A different session identifier means another kernel run, whose configuration must not be
  // changed by this switch.
  if (!stored || stored->endpoint.session != session->endpoint.session)
    return base::fail(std::string(kKernelGoneDuringSwitch));
  auto doc = nlohmann::json::parse(stored->config, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return base::fail(std::string(kRuntimeConfigInvalid));
  // A missing tun is fine, as the assignment below creates it; indexing a non-object such as true
  // by key would throw.
  if (auto tun = doc.find("tun"); tun != doc.end() && !tun->is_object())
    return base::fail(std::string(kRuntimeConfigInvalid));
  doc["tun"]["enable"] = enable;
  stored->config = doc.dump();
  stored->tun = enable;
  return {};
}

}  // namespace engine
