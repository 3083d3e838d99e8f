#include "storage/local_key.h"

#include <array>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "base/base64.h"
#include "storage/atomic_file.h"
#include "storage/files.h"

namespace storage {
namespace {

namespace fs = std::filesystem;
namespace crypto = base::crypto;

base::Status draw(const RandomSource& random, std::span<std::uint8_t> out) {
  return random ? random(out) : crypto::random_bytes(out);
}

}  // namespace

base::Result<KeyFileCreation> create_key_file_at(int dir_fd, std::string_view name, crypto::ByteView key,
                                                 std::span<const std::uint8_t> staging_tag) {
  const std::string target(name);
  const std::string staging = fs::path(target).replace_extension("pending-" + base::hex_encode(staging_tag)).string();
  auto failed = [&](std::string_view what, int err) {
    return base::fail(fmt::format("cannot {} {}: {}", what, target, base::errno_text(err)));
  };

  base::UniqueFd fd = create_new_in_dir(dir_fd, staging, kOwnerOnlyFileMode);
  if (!fd) return failed("create", errno);
  auto written = [&]() -> base::Status {
    if (!set_mode(fd.get(), kOwnerOnlyFileMode)) return failed("write", errno);
    auto text = std::string_view(reinterpret_cast<const char*>(key.data()), key.size());
    if (auto w = base::write_all(fd.get(), text); !w)
      return base::fail(fmt::format("cannot write {}: {}", target, w.error().text));
    if (!flush_file(fd.get())) return failed("flush", errno);
    return {};
  }();
  fd.reset();
  if (!written) {
    (void)remove_in_dir(dir_fd, staging);
    return std::unexpected(std::move(written).error());
  }
  // A link refuses an existing name, a link included, exactly as a create-new open would.
  const bool linked = link_in_dir(dir_fd, staging, target);
  const int link_errno = errno;
  (void)remove_in_dir(dir_fd, staging);
  if (linked) {
    (void)flush_file(dir_fd);
    return KeyFileCreation{.created = true};
  }
  if (link_errno == EEXIST) return KeyFileCreation{.created = false};
  return failed("create", link_errno);
}

base::Result<KeyFileCreation> create_key_file(const fs::path& path, crypto::ByteView key,
                                              std::span<const std::uint8_t> staging_tag) {
  fs::path dir = path.parent_path();
  base::UniqueFd dir_fd = open_directory(dir.empty() ? fs::path(".") : dir);
  if (!dir_fd) return base::fail(fmt::format("cannot open directory {}: {}", dir.string(), base::errno_text(errno)));
  auto made = create_key_file_at(dir_fd.get(), path.filename().string(), key, staging_tag);
  if (!made) return base::fail(fmt::format("{} (in {})", made.error().text, dir.string()));
  return made;
}

base::Result<base::UniqueFd> open_account_dir(const fs::path& dir) {
  base::UniqueFd fd = open_directory_nofollow(dir);
  if (fd) return fd;
  if (errno == ELOOP || entry_kind(dir) == EntryKind::kLink) return base::fail("账号目录不能是符号链接");
  return base::fail("账号目录不可用");
}

base::Result<crypto::SecretBytes> load_local_key_at(int dir_fd, bool create, const RandomSource& random) {
  base::UniqueFd fd = open_in_dir_for_reading(dir_fd, std::string(kLocalKeyName));
  if (fd) {
    auto facts = open_file_facts(fd.get());
    if (!facts || !facts->regular) return base::fail("账号密钥不可用，请重新登录");
    if (facts->bytes != crypto::kAes256KeyBytes) return base::fail("账号密钥格式异常");
    auto bytes = base::read_all(fd.get(), crypto::kAes256KeyBytes);
    if (!bytes) return base::fail("账号密钥不可用，请重新登录");
    crypto::SecretBytes key(crypto::as_bytes(*bytes));
    crypto::secure_wipe(reinterpret_cast<std::uint8_t*>(bytes->data()), bytes->size());
    if (key.size() != crypto::kAes256KeyBytes) return base::fail("账号密钥格式异常");
    return key;
  }
  if (!create || errno != ENOENT) return base::fail("账号密钥不可用，请重新登录");

  crypto::SecretBytes fresh(crypto::kAes256KeyBytes);
  std::array<std::uint8_t, 12> tag{};
  if (!draw(random, fresh.span()) || !draw(random, tag)) return base::fail("无法生成本地密钥");
  auto made = create_key_file_at(dir_fd, kLocalKeyName, fresh.view(), tag);
  if (!made || !made->created) return base::fail("无法保存本地密钥");
  return fresh;
}

base::Result<crypto::SecretBytes> load_local_key(const fs::path& dir, bool create, const RandomSource& random) {
  auto dir_fd = TRY(open_account_dir(dir));
  return load_local_key_at(dir_fd.get(), create, random);
}

}  // namespace storage
