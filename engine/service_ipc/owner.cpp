#include "engine/service_ipc/owner.h"

#include <array>
#include <cerrno>
#include <iostream>
#include <system_error>

#include "base/crypto.h"
#include "base/fs.h"
#include "engine/data_root.h"

namespace engine::service_ipc {

namespace fs = std::filesystem;

namespace {

base::Status read_exactly(int fd, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = base::read_at(fd, out.data() + got, out.size() - got, got);
    if (!n || *n == 0) return base::fail("failed to read owner token");
    got += *n;
  }
  return {};
}

}  // namespace

base::Result<ClientCredentials> ensure_owner_token(const platform::Paths& paths, platform::FileSecurity& security) {
  const fs::path data = TRY(paths.data_dir());
  std::error_code ec;
  fs::create_directories(data, ec);
  if (ec) return base::fail(ec.message());
  const fs::path root = fs::canonical(data, ec);
  if (ec) return base::fail("failed to canonicalize application data root " + ec.message());

  DataRootOwner owner(security, std::cerr);
  const std::string sid = TRY(owner.process_user_sid());
  const std::string descriptor_owner = TRY(owner.owner_only_descriptor_owner(sid));

  const fs::path path = root / kOwnerTokenFileName;
  if (path.native().find('\0') != std::string::npos) return base::fail("owner token path contains NUL");

  std::array<std::uint8_t, kOwnerTokenBytes> bytes{};
  auto created = security.create_owner_only_file(path);
  if (created) {
    TRY_STATUS(base::crypto::random_bytes(bytes));
    if (!base::write_all(created->get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
      return base::fail("failed to write owner token");
    if (!base::sync_fd(created->get())) return base::fail("failed to flush owner token");
  } else if (created.error().code == platform::win::kAlreadyExists) {
    auto existing = security.open_object(path);
    if (!existing) return base::fail("failed to open owner token");
    TRY_STATUS(check_owner_token_file(security, existing->get(), descriptor_owner));
    if (!security.restrict_to_owner(existing->get())) return base::fail("failed to restrict owner token access");
    TRY_STATUS(read_exactly(existing->get(), bytes));
  } else {
    return base::fail("failed to create owner token");
  }
  ClientCredentials credentials{WindowsIdentity{sid}, root.string(), owner_token_text(bytes)};
  base::crypto::secure_wipe(bytes);
  return credentials;
}

}  // namespace engine::service_ipc
