#pragma once
// Ownership of the application data root. The background service trusts files there (above all
// the owner token), so the root must belong to the account that runs the client and the
// per-account files another account left there must not survive. The repair takes over a root
// owned by another account or, when that is refused, rebuilds it under the current user.
#include <array>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "app/services.h"
#include "base/fs.h"
#include "base/result.h"
#include "platform/file_security.h"

namespace engine {

// Never carried into a rebuilt root; removed when another account owns them.
inline constexpr std::array<std::string_view, 3> kPerAccountFiles = {
    ".rezoz-avudi-service-owner-token", "pelk-instance.json", "pelk-instance.lock"};
inline constexpr std::string_view kOwnerTokenNotOrdinary = "owner token is not an ordinary 32-byte file";
inline constexpr std::string_view kOwnerTokenForeign = "owner token belongs to a different Windows user";
inline constexpr std::size_t kOwnerTokenBytes = 32;

// Opens `path` without following a link, for reading its security information; refuses a link or
// an object of the other kind (file versus directory).
base::Result<base::UniqueFd> open_for_security(platform::FileSecurity& security, const std::filesystem::path& path,
                                               bool directory);

// Whether the object behind `fd` is owned by `sid`.
base::Result<bool> owned_by(platform::FileSecurity& security, int fd, std::string_view sid);

// The owner token must be an ordinary 32-byte file owned by `sid`.
base::Status check_owner_token_file(platform::FileSecurity& security, int fd, std::string_view sid);

// 64 lowercase hexadecimal digits.
std::string owner_token_text(std::span<const std::uint8_t, kOwnerTokenBytes> bytes);

// The real ownership operations behind the start-up repair.
class DataRootOwner final : public app::DataRootOwnership {
 public:
  // `diagnostics` receives the standard-error lines of a rebuild.
  DataRootOwner(platform::FileSecurity& security, std::ostream& diagnostics)
      : security_(security), diagnostics_(diagnostics) {}

  base::Result<std::string> process_user_sid() override;
  base::Result<std::string> owner_only_descriptor_owner(const std::string& sid) override;
  base::Result<bool> root_owned_by(const std::filesystem::path& root, const std::string& sid) override;
  std::expected<void, engine::OsError> set_root_owner(const std::filesystem::path& root, const std::string& sid) override;
  base::Status rebuild_root(const std::filesystem::path& root, const std::string& sid) override;
  base::Status clear_stale_instance_lock(const std::filesystem::path& root, const std::string& sid) override;
  base::Status finish_interrupted_rebuild(const std::filesystem::path& root) override;

 private:
  base::Status restore(const std::filesystem::path& root, const std::filesystem::path& aside);
  platform::FileSecurity& security_;
  std::ostream& diagnostics_;
};

}  // namespace engine
