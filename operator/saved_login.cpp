#include "operator/saved_login.h"

#include <array>
#include <cerrno>
#include <ostream>

#include <fmt/format.h>

#include "storage/atomic_file.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "storage/files.h"
#include "storage/local_key.h"

namespace op {
namespace {

namespace fs = std::filesystem;
namespace crypto = base::crypto;

constexpr std::string_view kAccountDirName = "account";

void wipe(std::string& text) {
  crypto::secure_wipe(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
}

// Holds a secret text and wipes it when it goes.
struct WipedText {
  std::string text;
  ~WipedText() { wipe(text); }
};

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

base::Status draw(const storage::StoreSeams& seams, std::span<std::uint8_t> out) {
  return seams.random ? seams.random(out) : crypto::random_bytes(out);
}

base::Status step(const storage::StoreSeams& seams, std::string_view name) {
  return seams.before_write_step ? seams.before_write_step(name) : base::Status{};
}

}  // namespace

SavedLogin::~SavedLogin() {
  wipe(password);
  if (token) wipe(*token);
}

std::string describe(const SavedLogin& login) {
  return fmt::format("SavedLogin{{email: \"{}\", password: {}, token: {}, auto_login: {}}}", login.email,
                     login.password.empty() ? "empty" : "<redacted>", login.token ? "<redacted>" : "none",
                     login.auto_login);
}

void PrintTo(const SavedLogin& login, std::ostream* out) { *out << describe(login); }

std::string saved_login_json(const SavedLogin& login) {
  base::json::OrderedJson record = base::json::OrderedJson::object();
  record["email"] = login.email;
  record["password"] = login.password;
  record["token"] = login.token ? base::json::OrderedJson(*login.token) : base::json::OrderedJson(nullptr);
  record["auto_login"] = login.auto_login;
  return base::json::dump(record);
}

base::Result<SavedLogin> parse_saved_login(std::string_view text) {
  return base::json::read_text(text, [](const base::json::Json& value) -> base::Result<SavedLogin> {
    base::json::RecordReader r(value, "struct SavedLogin", {"email", "password", "token", "auto_login"});
    SavedLogin login;
    login.email = TRY(r.required<std::string>("email"));
    login.password = TRY(r.required<std::string>("password"));
    login.token = TRY(r.optional<std::string>("token"));
    login.auto_login = TRY(r.optional<bool>("auto_login")).value_or(true);
    return login;
  });
}

base::Result<fs::path> account_store_dir(const base::Result<fs::path>& data_dir, std::string_view application_id) {
  if (!data_dir || data_dir->empty()) return base::fail("无法定位账号存储目录");
  fs::path dir = *data_dir / kAccountDirName / fs::path(std::string(application_id));
  // A link in our place is refused before anything is created through it.
  if (auto before = base::path_facts(dir, /*follow_links=*/false); before && before->link)
    return base::fail("账号目录不能是符号链接");
  if (!storage::create_private_dirs(dir)) return base::fail("无法创建账号存储目录");
  auto made = base::path_facts(dir, /*follow_links=*/false);
  if (!made) return base::fail("账号目录不可用");
  if (made->link) return base::fail("账号目录不能是符号链接");
  if (!made->directory) return base::fail("账号目录不可用");
  // The directory holds the device key and the saved password; nobody else may list or swap it.
  // An older version may have made it with the default mode.
  if ((made->permissions & 077) != 0) (void)storage::make_owner_only(dir);
  return dir;
}

base::Result<std::optional<SavedLogin>> read_saved_login(const fs::path& dir, std::string_view default_origin) {
  auto dir_fd = TRY(storage::open_account_dir(dir));
  const std::string name(kSavedLoginFileName);
  base::UniqueFd fd = storage::open_in_dir_for_reading(dir_fd.get(), name);
  if (!fd) {
    if (errno == ENOENT) return std::optional<SavedLogin>();
    return base::fail("无法读取本地账号");
  }
  auto facts = storage::open_file_facts(fd.get());
  if (!facts || !facts->regular) return base::fail("无法读取本地账号");
  if (facts->bytes > kSavedLoginMaxBytes) return base::fail("本地账号文件异常，请重新登录");
  auto file = base::read_all(fd.get(), kSavedLoginMaxBytes);
  if (!file) return base::fail("无法读取本地账号");
  fd.reset();

  if (file->size() < kSavedLoginMinBytes || !file->starts_with(kSavedLoginMagic))
    return base::fail("本地账号文件异常，请重新登录");
  auto key = TRY(storage::load_local_key_at(dir_fd.get(), false));
  auto bytes = crypto::as_bytes(*file);
  auto nonce = bytes.subspan(kSavedLoginMagic.size(), crypto::kAesGcmNonceBytes);
  auto sealed = bytes.subspan(kSavedLoginMagic.size() + crypto::kAesGcmNonceBytes);
  auto opened = crypto::aes256gcm_open(key.view(), nonce, crypto::as_bytes(default_origin), sealed);
  if (!opened) return base::fail("本地账号解密失败，请重新登录");
  WipedText plaintext{std::string(opened->begin(), opened->end())};
  crypto::secure_wipe(*opened);

  auto login = parse_saved_login(plaintext.text);
  if (!login) return base::fail("本地账号数据异常");
  return std::optional<SavedLogin>(std::move(*login));
}

base::Status write_saved_login(const fs::path& dir, std::string_view default_origin, const SavedLogin& login,
                               const storage::StoreSeams& seams) {
  std::array<std::uint8_t, crypto::kAesGcmNonceBytes> nonce{};
  if (!draw(seams, nonce)) return base::fail("无法生成加密随机数");
  WipedText record{saved_login_json(login)};
  auto dir_fd = TRY(storage::open_account_dir(dir));
  auto key = TRY(storage::load_local_key_at(dir_fd.get(), true, seams.random));
  auto sealed = crypto::aes256gcm_seal(key.view(), nonce, crypto::as_bytes(default_origin),
                                       crypto::as_bytes(record.text));
  if (!sealed) return base::fail("账号加密失败");

  std::string file;
  file.reserve(kSavedLoginMagic.size() + nonce.size() + sealed->size());
  file.append(kSavedLoginMagic);
  file.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  file.append(reinterpret_cast<const char*>(sealed->data()), sealed->size());

  const std::string target(kSavedLoginFileName);
  const std::string pending = fmt::format("session-{}.pending", hex(nonce));
  bool created = false;
  auto replaced = [&]() -> base::Status {
    TRY_STATUS(step(seams, "create"));
    base::UniqueFd fd = storage::create_new_in_dir(dir_fd.get(), pending, storage::kOwnerOnlyFileMode);
    if (!fd) return base::fail("create");
    created = true;
    if (!storage::set_mode(fd.get(), storage::kOwnerOnlyFileMode)) return base::fail("chmod");
    TRY_STATUS(step(seams, "write"));
    TRY_STATUS(base::write_all(fd.get(), file));
    TRY_STATUS(step(seams, "sync"));
    if (!base::sync_fd(fd.get())) return base::fail("fsync");
    TRY_STATUS(step(seams, "rename"));
    if (!storage::rename_in_dir(dir_fd.get(), pending, target)) return base::fail("rename");
    return {};
  }();
  if (created) (void)storage::remove_in_dir(dir_fd.get(), pending);
  if (!replaced) return base::fail("账号保存失败");
  (void)base::sync_fd(dir_fd.get());
  return {};
}

base::Status clear_saved_login(const fs::path& dir) {
  // Nothing to clear where there is no directory at all; a link in its place is refused below.
  if (storage::path_missing(dir)) return {};
  auto dir_fd = TRY(storage::open_account_dir(dir));
  for (std::string_view name : {kSavedLoginFileName, storage::kLocalKeyName}) {
    if (!storage::remove_in_dir(dir_fd.get(), std::string(name))) return base::fail("无法清除本地账号，请重试");
  }
  return {};
}

base::Result<std::optional<std::string>> restore_saved_token(const fs::path& dir, std::string_view default_origin) {
  auto saved = TRY(read_saved_login(dir, default_origin));
  if (!saved || !saved->auto_login) return std::optional<std::string>();
  return saved->token;
}

base::Result<std::optional<SavedLogin>> saved_login_for_renewal(const fs::path& dir,
                                                                std::string_view default_origin) {
  auto saved = TRY(read_saved_login(dir, default_origin));
  if (!saved || !saved->auto_login) return std::optional<SavedLogin>();
  return saved;
}

base::Status save_signed_in_login(const fs::path& dir, std::string_view default_origin, std::string email,
                                  std::string password, std::optional<std::string> token) {
  SavedLogin login(std::move(email), std::move(password), std::move(token), true);
  return write_saved_login(dir, default_origin, login);
}

}  // namespace op
