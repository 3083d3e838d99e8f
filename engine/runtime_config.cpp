#include "engine/runtime_config.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/json.h"
#include "base/fs.h"
#include "engine/constants.h"
#include "engine/kernel_config.h"
#include "engine/kernel_files.h"

namespace engine {

base::Result<LocalListener> LocalListener::open(platform::Sockets& sockets) {
  return LocalListener(TRY(sockets.listen_loopback()));
}

base::Result<LocalListener> find_free_local_port(platform::Sockets& sockets) { return LocalListener::open(sockets); }

namespace {

// The controller's port (held until the configuration is written, so two preparations at once
// never get the same one), its secret and the run's session.
struct Endpoint {
  LocalListener listener;
  RuntimeConfig out;
};

base::Result<Endpoint> draw_endpoint(base::Random& random) {
  auto listener = TRY(find_free_local_port());
  RuntimeConfig out;
  out.endpoint.address = fmt::format("127.0.0.1:{}", listener.port());

  std::array<std::uint8_t, kControllerSecretBytes> raw{};
  if (!random.fill(raw)) return base::fail(std::string(kControllerSecretUnavailable));
  out.endpoint.secret = hex_lower(raw);
  base::crypto::secure_wipe(raw.data(), raw.size());
  // The session tells one kernel run from another to the page; drawn on its own, it reveals
  // nothing of the secret.
  std::array<std::uint8_t, kControllerSessionBytes> session{};
  if (!random.fill(session)) return base::fail(std::string(kControllerSecretUnavailable));
  out.endpoint.session = hex_lower(session);
  return Endpoint{std::move(listener), std::move(out)};
}

RuntimeConfig write_runtime_config(Endpoint drawn, nlohmann::json config) {
  RuntimeConfig& out = drawn.out;
  config["external-controller"] = out.endpoint.address;
  config["secret"] = out.endpoint.secret;
  config["external-ui"] = "";
  if (auto it = config.find("ipv6"); it != config.end() && it->is_boolean()) out.endpoint.ipv6 = it->get<bool>();
  // The indented text runs to a megabyte with the split lists: written once into a buffer of the
  // previous start's size (the previous text's own when nothing reads that any more) instead of
  // being copied each time it outgrows its buffer.
  static std::atomic<std::size_t> last_size{0};
  out.text = reused_config_buffer();
  base::json::dump_into(out.text, config, 2, last_size.load(std::memory_order_relaxed));
  last_size.store(out.text.size(), std::memory_order_relaxed);
  out.document = std::move(config);
  return std::move(out);
}

}  // namespace

base::Result<RuntimeConfig> prepare_runtime_config(std::string_view config, base::Random& random) {
  auto drawn = TRY(draw_endpoint(random));
  auto doc = nlohmann::json::parse(config, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return base::fail(std::string(kRuntimeConfigNotJson));
  return write_runtime_config(std::move(drawn), std::move(doc));
}

base::Result<RuntimeConfig> prepare_runtime_document(nlohmann::json config, base::Random& random) {
  auto drawn = TRY(draw_endpoint(random));
  if (!config.is_object()) return base::fail(std::string(kRuntimeConfigNotJson));
  return write_runtime_config(std::move(drawn), std::move(config));
}

}  // namespace engine
