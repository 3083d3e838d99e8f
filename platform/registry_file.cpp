#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "storage/atomic_file.h"
#include "platform/constants.h"
#include "platform/registry.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kHiveLockLimit = 5s;
constexpr auto kHiveLockStep = 5ms;

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  for (auto b : bytes) s += fmt::format("{:02x}", b);
  return s;
}

std::optional<std::vector<std::uint8_t>> unhex(const std::string& s) {
  if (s.size() % 2) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int hi = digit(s[i]), lo = digit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

struct Key {
  std::string name;
  std::vector<std::pair<std::string, RegValue>> values;
};
using HiveData = std::vector<Key>;

class FileRegistry final : public RegistryStore {
 public:
  explicit FileRegistry(fs::path dir) : dir_(std::move(dir)) {}

  // A writer killed between writing a hive's temporary file and renaming it left that file
  // behind; under the hive's lock no write is under way, so whatever temporary file is there is
  // such a leftover. Nothing to do before the first write made the folder.
  void remove_leftovers() {
    for (Hive hive : {Hive::kCurrentUser, Hive::kLocalMachine}) {
      if (!has_leftover(hive)) continue;
      auto held = lock_hive(hive);
      if (held) (void)storage::remove_atomic_write_leftovers(file_of(hive));
    }
  }

  SysStatus open_key(Hive hive, std::string_view key) override {
    auto data = TRY(load(hive));
    if (!find(data, key)) return sys_fail(win::kFileNotFound);
    return {};
  }

  SysStatus create_key(Hive hive, std::string_view key) override {
    return modify(hive, [&](HiveData& data) -> SysStatus {
      if (!find(data, key)) data.push_back(Key{std::string(key), {}});
      return {};
    });
  }

  SysResult<std::optional<RegValue>> get_value(Hive hive, std::string_view key, std::string_view name) override {
    auto data = TRY(load(hive));
    const Key* k = find(data, key);
    if (!k) return sys_fail(win::kFileNotFound);
    for (const auto& [n, v] : k->values)
      if (base::text::equals_ignore_ascii_case(n, name)) return std::optional<RegValue>(v);
    return std::optional<RegValue>{};
  }

  SysStatus set_value(Hive hive, std::string_view key, std::string_view name, const RegValue& value) override {
    return modify(hive, [&](HiveData& data) -> SysStatus {
      Key* k = find(data, key);
      if (!k) return sys_fail(win::kFileNotFound);
      for (auto& [n, v] : k->values)
        if (base::text::equals_ignore_ascii_case(n, name)) {
          v = value;
          return {};
        }
      k->values.emplace_back(std::string(name), value);
      return {};
    });
  }

  SysResult<bool> delete_value(Hive hive, std::string_view key, std::string_view name) override {
    bool removed = false;
    TRY(modify(hive, [&](HiveData& data) -> SysStatus {
      Key* k = find(data, key);
      if (!k) return sys_fail(win::kFileNotFound);
      std::erase_if(k->values, [&](const auto& entry) {
        bool match = base::text::equals_ignore_ascii_case(entry.first, name);
        removed = removed || match;
        return match;
      });
      return {};
    }));
    return removed;
  }

  void notify_settings_changed(std::uint32_t option) override {
    std::lock_guard lock(mu_);
    ++notifications_[option];
  }

  std::uint64_t notification_count(std::uint32_t option) const override {
    std::lock_guard lock(mu_);
    auto it = notifications_.find(option);
    return it == notifications_.end() ? 0 : it->second;
  }

 private:
  static const char* hive_name(Hive h) { return h == Hive::kCurrentUser ? "HKCU" : "HKLM"; }
  fs::path file_of(Hive h) const { return dir_ / fmt::format("{}.json", hive_name(h)); }

  static Key* find(HiveData& data, std::string_view key) {
    for (auto& k : data)
      if (base::text::equals_ignore_ascii_case(k.name, key)) return &k;
    return nullptr;
  }
  static const Key* find(const HiveData& data, std::string_view key) {
    return find(const_cast<HiveData&>(data), key);
  }

  // Looked for before the lock is taken, so a start without leftovers creates no lock file.
  bool has_leftover(Hive hive) const {
    const std::string prefix = storage::atomic_write_temp_prefix(file_of(hive));
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with(prefix)) return true;
    return false;
  }

  // The hive's lock file, locked: held until the descriptor goes.
  SysResult<base::UniqueFd> lock_hive(Hive hive) const {
    auto lock_path = dir_ / fmt::format("{}.lock", hive_name(hive));
    auto fd = storage::open_nofollow(lock_path, O_RDWR | O_CREAT);
    if (!fd) return sys_fail(win::kAccessDenied);
    auto deadline = std::chrono::steady_clock::now() + kHiveLockLimit;
    while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return errno_fail(errno);
      if (std::chrono::steady_clock::now() >= deadline) return sys_fail(win::kLockViolation);
      std::this_thread::sleep_for(kHiveLockStep);
    }
    return std::move(*fd);
  }

  SysResult<HiveData> load(Hive hive) const {
    auto text = storage::read_file_nofollow(file_of(hive), kStateFileLimitBytes);
    if (!text) {
      if (!storage::is_missing(text.error())) return sys_fail(win::kAccessDenied);
      HiveData fresh;
      if (hive == Hive::kCurrentUser) fresh.push_back(Key{kInternetSettingsKey, {}});
      return fresh;
    }
    HiveData data;
    try {
      json doc = json::parse(*text);
      for (const auto& jk : doc.at("keys")) {
        Key k{jk.at("name").get<std::string>(), {}};
        for (const auto& jv : jk.at("values")) {
          auto bytes = unhex(jv.at("data").get<std::string>());
          if (!bytes) return sys_fail(win::kBadDb);
          k.values.emplace_back(jv.at("name").get<std::string>(), RegValue{jv.at("type").get<std::uint32_t>(), *bytes});
        }
        data.push_back(std::move(k));
      }
    } catch (const json::exception&) {
      return sys_fail(win::kBadDb);
    }
    return data;
  }

  SysStatus store(Hive hive, const HiveData& data) const {
    json keys = json::array();
    for (const auto& k : data) {
      json values = json::array();
      for (const auto& [n, v] : k.values) values.push_back({{"name", n}, {"type", v.type}, {"data", hex(v.data)}});
      keys.push_back({{"name", k.name}, {"values", values}});
    }
    json doc = {{"keys", keys}};
    if (auto s = storage::write_file_atomic(file_of(hive), doc.dump(1)); !s) return sys_fail(win::kAccessDenied);
    return {};
  }

  // A read-modify-write under the hive's lock file, so writers in other processes do not lose
  // each other's changes; readers need no lock since the file is always replaced whole.
  template <class F>
  SysStatus modify(Hive hive, F&& change) {
    if (auto s = storage::create_private_dirs(dir_); !s) return sys_fail(win::kAccessDenied);
    auto held = TRY(lock_hive(hive));
    auto data = TRY(load(hive));
    TRY(change(data));
    return store(hive, data);
  }

  fs::path dir_;
  mutable std::mutex mu_;
  std::map<std::uint32_t, std::uint64_t> notifications_;
};

}  // namespace

std::unique_ptr<RegistryStore> make_file_registry(std::filesystem::path dir) {
  auto registry = std::make_unique<FileRegistry>(std::move(dir));
  registry->remove_leftovers();
  return registry;
}

}  // namespace platform
