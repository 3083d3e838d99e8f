#include "engine/runtime_config.h"

#include <array>
#include <cerrno>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/fs.h"
#include "engine/constants.h"
#include "engine/kernel_files.h"

namespace engine {

base::Result<LocalListener> LocalListener::open(platform::Sockets& sockets) {
  return LocalListener(TRY(sockets.listen_loopback()));
}

base::Result<LocalListener> find_free_local_port(platform::Sockets& sockets) { return LocalListener::open(sockets); }

base::Result<RuntimeConfig> prepare_runtime_config(std::string_view config, base::Random& random) {
  // Held until the end, so two preparations at once never get the same port.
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

  auto doc = nlohmann::json::parse(config, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return base::fail(std::string(kRuntimeConfigNotJson));
  doc["external-controller"] = out.endpoint.address;
  doc["secret"] = out.endpoint.secret;
  doc["external-ui"] = "";
  if (auto it = doc.find("ipv6"); it != doc.end() && it->is_boolean()) out.endpoint.ipv6 = it->get<bool>();
  out.text = doc.dump(2);
  return out;
}

}  // namespace engine
