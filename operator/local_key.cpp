#include "operator/local_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/fs.h"

namespace op {
namespace {

namespace fs = std::filesystem;
namespace crypto = base::crypto;

constexpr std::size_t kMaxKeyReadBytes = 4096;

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

void sync_directory(const fs::path& dir) {
  base::UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

// Reads a key file without following a link at it; O_NONBLOCK so a FIFO cannot stall the reader.
base::Result<std::string> read_key_bytes(const fs::path& path) {
  auto fd = TRY(base::open_nofollow(path, O_RDONLY | O_NONBLOCK));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return base::fail(fmt::format("not a regular file: {}", path.string()));
  return base::read_all(fd.get(), kMaxKeyReadBytes);
}

}  // namespace

base::Result<KeyFileCreation> create_key_file(const fs::path& path, crypto::ByteView key,
                                              std::span<const std::uint8_t> staging_tag) {
  fs::path staging = path;
  staging.replace_extension("pending-" + hex(staging_tag));
  bool staged = false;
  auto written = [&]() -> base::Status {
    auto fd = TRY(base::open_nofollow(staging, O_WRONLY | O_CREAT | O_EXCL, base::kOwnerOnlyFileMode));
    staged = true;
    if (::fchmod(fd.get(), base::kOwnerOnlyFileMode) != 0)
      return base::fail(fmt::format("cannot write {}: {}", path.string(), base::errno_text(errno)));
    auto text = std::string_view(reinterpret_cast<const char*>(key.data()), key.size());
    if (auto w = base::write_all(fd.get(), text); !w)
      return base::fail(fmt::format("cannot write {}: {}", path.string(), w.error().text));
    if (::fsync(fd.get()) != 0)
      return base::fail(fmt::format("cannot flush {}: {}", path.string(), base::errno_text(errno)));
    return {};
  }();
  if (!written) {
    if (staged) ::unlink(staging.c_str());
    return std::unexpected(std::move(written).error());
  }
  // link() refuses an existing name, a link included, exactly as a create-new open would.
  int linked = ::link(staging.c_str(), path.c_str());
  int link_errno = errno;
  ::unlink(staging.c_str());
  if (linked == 0) {
    sync_directory(path.parent_path());
    return KeyFileCreation{.created = true};
  }
  if (link_errno == EEXIST) return KeyFileCreation{.created = false};
  return base::fail(fmt::format("cannot create {}: {}", path.string(), base::errno_text(link_errno)));
}

base::Result<crypto::SecretBytes> load_local_key(const fs::path& dir, bool create, const RandomSource& random) {
  fs::path path = dir / kLocalKeyName;
  auto existing = read_key_bytes(path);
  if (existing) {
    crypto::SecretBytes key(crypto::as_bytes(*existing));
    crypto::secure_wipe(reinterpret_cast<std::uint8_t*>(existing->data()), existing->size());
    if (key.size() != crypto::kAes256KeyBytes) return base::fail("账号密钥格式异常");
    return key;
  }
  if (!create || !base::is_missing(existing.error())) return base::fail("账号密钥不可用，请重新登录");

  crypto::SecretBytes fresh(crypto::kAes256KeyBytes);
  std::array<std::uint8_t, 12> tag{};
  auto drawn = random ? random(fresh.span()) : crypto::random_bytes(fresh.span());
  if (drawn) drawn = random ? random(tag) : crypto::random_bytes(tag);
  if (!drawn) return base::fail("无法生成本地密钥");
  auto made = create_key_file(path, fresh.view(), tag);
  if (!made || !made->created) return base::fail("无法保存本地密钥");
  return fresh;
}

}  // namespace op
