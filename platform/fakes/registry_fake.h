#pragma once
// An in-memory registry for tests. `on_after_write` runs after every change, which lets a test
// play another program changing a value between the client's write and its read-back;
// `fail_writes_of` makes writes of one value name fail with access denied.
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/text.h"
#include "platform/registry.h"

namespace platform {

class FakeRegistry final : public RegistryStore {
 public:
  FakeRegistry() { keys_[{Hive::kCurrentUser, kInternetSettingsKey}]; }

  SysStatus open_key(Hive hive, std::string_view key) override {
    if (fail_open) return sys_fail(win::kAccessDenied);
    if (!keys_.contains({hive, std::string(key)})) return sys_fail(win::kFileNotFound);
    return {};
  }
  SysStatus create_key(Hive hive, std::string_view key) override {
    keys_[{hive, std::string(key)}];
    return {};
  }
  SysResult<std::optional<RegValue>> get_value(Hive hive, std::string_view key, std::string_view name) override {
    auto it = keys_.find({hive, std::string(key)});
    if (it == keys_.end()) return sys_fail(win::kFileNotFound);
    auto v = it->second.find(std::string(name));
    if (v == it->second.end()) return std::optional<RegValue>{};
    return std::optional<RegValue>(v->second);
  }
  SysStatus set_value(Hive hive, std::string_view key, std::string_view name, const RegValue& value) override {
    if (fail_writes_of == name) return sys_fail(win::kAccessDenied);
    auto it = keys_.find({hive, std::string(key)});
    if (it == keys_.end()) return sys_fail(win::kFileNotFound);
    it->second[std::string(name)] = value;
    ++writes;
    if (on_after_write) on_after_write(*this);
    return {};
  }
  SysResult<bool> delete_value(Hive hive, std::string_view key, std::string_view name) override {
    if (fail_writes_of == name) return sys_fail(win::kAccessDenied);
    auto it = keys_.find({hive, std::string(key)});
    if (it == keys_.end()) return sys_fail(win::kFileNotFound);
    bool removed = it->second.erase(std::string(name)) > 0;
    ++writes;
    if (on_after_write) on_after_write(*this);
    return removed;
  }
  void notify_settings_changed(std::uint32_t option) override { ++notifications_[option]; }
  std::uint64_t notification_count(std::uint32_t option) const override {
    auto it = notifications_.find(option);
    return it == notifications_.end() ? 0 : it->second;
  }

  // Direct access for set-up, without hooks.
  void put(std::string_view name, RegValue v, Hive hive = Hive::kCurrentUser, std::string key = kInternetSettingsKey) {
    keys_[{hive, key}][std::string(name)] = std::move(v);
  }

  bool fail_open = false;
  std::string fail_writes_of;
  int writes = 0;
  std::function<void(FakeRegistry&)> on_after_write;

 private:
  // Key and value names compare without regard to ASCII case, as the registry's do.
  struct NoCase {
    bool operator()(const std::string& a, const std::string& b) const {
      return base::text::ascii_lower(a) < base::text::ascii_lower(b);
    }
    bool operator()(const std::pair<Hive, std::string>& a, const std::pair<Hive, std::string>& b) const {
      if (a.first != b.first) return a.first < b.first;
      return (*this)(a.second, b.second);
    }
  };
  std::map<std::pair<Hive, std::string>, std::map<std::string, RegValue, NoCase>, NoCase> keys_;
  std::map<std::uint32_t, std::uint64_t> notifications_;
};

}  // namespace platform
