#include "engine/runtime_config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

base::Result<LocalListener> LocalListener::open() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(base::errno_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    return base::fail(base::errno_text(err));
  }
  return LocalListener(fd, ntohs(addr.sin_port));
}

LocalListener::LocalListener(LocalListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

LocalListener& LocalListener::operator=(LocalListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

LocalListener::~LocalListener() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<LocalListener> find_free_local_port() { return LocalListener::open(); }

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
