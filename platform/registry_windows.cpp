#include <windows.h>
#include <wininet.h>

#include <map>
#include <mutex>

#include "base/win32.h"
#include "platform/constants.h"
#include "platform/registry.h"

namespace platform {
namespace {

using base::win::wide;

// A query is bounded here rather than trusting the length another writer left.
constexpr DWORD kMaxValueBytes = kRegistryValueLimitBytes;

HKEY root_of(Hive hive) { return hive == Hive::kCurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h_) ::RegCloseKey(h_);
  }
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// The registry functions answer their error code directly rather than through GetLastError.
std::unexpected<SysError> reg_fail(LSTATUS status) { return sys_fail(static_cast<std::uint32_t>(status)); }

class WindowsRegistry final : public RegistryStore {
 public:
  SysStatus open_key(Hive hive, std::string_view key) override {
    Key k;
    if (auto s = ::RegOpenKeyExW(root_of(hive), wide(key).c_str(), 0, KEY_READ, k.out()); s != ERROR_SUCCESS)
      return reg_fail(s);
    return {};
  }

  SysStatus create_key(Hive hive, std::string_view key) override {
    Key k;
    if (auto s = ::RegCreateKeyExW(root_of(hive), wide(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_READ | KEY_WRITE, nullptr, k.out(), nullptr);
        s != ERROR_SUCCESS)
      return reg_fail(s);
    return {};
  }

  SysResult<std::optional<RegValue>> get_value(Hive hive, std::string_view key, std::string_view name) override {
    Key k;
    if (auto s = ::RegOpenKeyExW(root_of(hive), wide(key).c_str(), 0, KEY_QUERY_VALUE, k.out()); s != ERROR_SUCCESS)
      return reg_fail(s);
    const std::wstring value_name = wide(name);
    // Another program may grow the value between asking its size and reading it: read again with
    // the new size, as long as it stays within the bound.
    DWORD size = 0;
    DWORD type = REG_NONE;
    LSTATUS s = ::RegQueryValueExW(k.get(), value_name.c_str(), nullptr, &type, nullptr, &size);
    RegValue value;
    while (s == ERROR_SUCCESS || s == ERROR_MORE_DATA) {
      if (size > kMaxValueBytes) return reg_fail(ERROR_MORE_DATA);
      value.data.resize(size);
      DWORD got = size;
      s = ::RegQueryValueExW(k.get(), value_name.c_str(), nullptr, &type, value.data.empty() ? nullptr : value.data.data(),
                             &got);
      if (s == ERROR_SUCCESS) {
        value.data.resize(got);
        value.type = type;
        return std::optional<RegValue>(std::move(value));
      }
      size = got;
    }
    if (s == ERROR_FILE_NOT_FOUND) return std::optional<RegValue>{};
    return reg_fail(s);
  }

  SysStatus set_value(Hive hive, std::string_view key, std::string_view name, const RegValue& value) override {
    if (value.data.size() > kMaxValueBytes) return sys_fail(win::kInvalidParameter);
    // Opened, never created: a missing key fails with 2, as on every store.
    Key k;
    if (auto s = ::RegOpenKeyExW(root_of(hive), wide(key).c_str(), 0, KEY_SET_VALUE, k.out()); s != ERROR_SUCCESS)
      return reg_fail(s);
    static const BYTE kEmpty = 0;
    if (auto s = ::RegSetValueExW(k.get(), wide(name).c_str(), 0, value.type,
                                  value.data.empty() ? &kEmpty : value.data.data(),
                                  static_cast<DWORD>(value.data.size()));
        s != ERROR_SUCCESS)
      return reg_fail(s);
    return {};
  }

  SysResult<bool> delete_value(Hive hive, std::string_view key, std::string_view name) override {
    Key k;
    if (auto s = ::RegOpenKeyExW(root_of(hive), wide(key).c_str(), 0, KEY_SET_VALUE, k.out()); s != ERROR_SUCCESS)
      return reg_fail(s);
    auto s = ::RegDeleteValueW(k.get(), wide(name).c_str());
    if (s == ERROR_FILE_NOT_FOUND) return false;
    if (s != ERROR_SUCCESS) return reg_fail(s);
    return true;
  }

  void notify_settings_changed(std::uint32_t option) override {
    // Callers ignore the outcome (a refused notification changes nothing that was written); the
    // count is of notifications sent.
    (void)::InternetSetOptionW(nullptr, option, nullptr, 0);
    std::lock_guard lock(mu_);
    ++notifications_[option];
  }

  std::uint64_t notification_count(std::uint32_t option) const override {
    std::lock_guard lock(mu_);
    auto it = notifications_.find(option);
    return it == notifications_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::uint32_t, std::uint64_t> notifications_;
};

}  // namespace

std::unique_ptr<RegistryStore> make_windows_registry() { return std::make_unique<WindowsRegistry>(); }

}  // namespace platform
