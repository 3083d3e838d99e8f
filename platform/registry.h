#pragma once
// Registry values: keys under a hive holding named, typed values. Only what the client reads
// and writes is modelled: the current user's Internet Settings and a few machine values.
//
// Values keep their raw bytes as Windows stores them (strings in UTF-16LE with their NULs), so a
// value of an unexpected type or length is represented exactly and refused by the reader.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys_error.h"

namespace platform {

enum class Hive { kCurrentUser, kLocalMachine };

namespace reg {
inline constexpr std::uint32_t kNone = 0;
inline constexpr std::uint32_t kSz = 1;
inline constexpr std::uint32_t kExpandSz = 2;
inline constexpr std::uint32_t kBinary = 3;
inline constexpr std::uint32_t kDword = 4;
inline constexpr std::uint32_t kDwordBigEndian = 5;
inline constexpr std::uint32_t kLink = 6;
inline constexpr std::uint32_t kMultiSz = 7;
inline constexpr std::uint32_t kQword = 11;
// WinINet's notifications after a proxy change.
inline constexpr std::uint32_t kOptionRefresh = 37;
inline constexpr std::uint32_t kOptionSettingsChanged = 39;
}  // namespace reg

inline constexpr const char* kInternetSettingsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

struct RegValue {
  std::uint32_t type = reg::kNone;
  std::vector<std::uint8_t> data;

  // A string value (REG_SZ unless `type` says otherwise), stored as UTF-16LE with its NUL.
  static RegValue sz(std::string_view utf8, std::uint32_t type = reg::kSz);
  // REG_MULTI_SZ: each string NUL-terminated, then a final NUL.
  static RegValue multi_sz(const std::vector<std::string>& items);
  static RegValue dword(std::uint32_t v);
  static RegValue dword_big_endian(std::uint32_t v);
  static RegValue qword(std::uint64_t v);
  bool operator==(const RegValue&) const = default;
};

// UTF-8 to UTF-16LE bytes (invalid UTF-8 becomes U+FFFD).
std::vector<std::uint8_t> utf16le_from_utf8(std::string_view utf8);
// UTF-16LE bytes to UTF-8; unpaired surrogates and an odd last byte become U+FFFD.
std::string utf8_from_utf16le(const std::vector<std::uint8_t>& bytes);
// The name of a value type as reg.exe prints it ("REG_SZ"); "REG_UNKNOWN" otherwise.
std::string reg_type_name(std::uint32_t type);
std::optional<std::uint32_t> reg_type_from_name(std::string_view name);
// The hive of a reg.exe key path ("HKCU\..." or "HKEY_CURRENT_USER\..."), and the rest.
std::optional<std::pair<Hive, std::string>> split_hive(std::string_view key_path);

class RegistryStore {
 public:
  virtual ~RegistryStore() = default;
  // Succeeds when the key exists; never creates it (code 2 when missing).
  virtual SysStatus open_key(Hive hive, std::string_view key) = 0;
  virtual SysStatus create_key(Hive hive, std::string_view key) = 0;
  // Absent when the key exists but the value does not; code 2 when the key is missing.
  virtual SysResult<std::optional<RegValue>> get_value(Hive hive, std::string_view key, std::string_view name) = 0;
  virtual SysStatus set_value(Hive hive, std::string_view key, std::string_view name, const RegValue& value) = 0;
  // True when a value was removed; deleting a value that does not exist succeeds with false.
  virtual SysResult<bool> delete_value(Hive hive, std::string_view key, std::string_view name) = 0;
  // InternetSetOption(NULL, option, NULL, 0): tells the system the settings changed.
  virtual void notify_settings_changed(std::uint32_t option) = 0;
  // How many notifications with `option` this store has sent.
  virtual std::uint64_t notification_count(std::uint32_t option) const = 0;
};

// One JSON file per hive under `dir`, every change a locked read-modify-write replaced atomically,
// every read from the file, so a change by another process is seen at once. The current user's
// Internet Settings key always exists, as on any Windows installation.
std::unique_ptr<RegistryStore> make_file_registry(std::filesystem::path dir);

#ifdef _WIN32
// The system registry (advapi32), with WinINet's InternetSetOption for the notifications.
std::unique_ptr<RegistryStore> make_windows_registry();
#endif

}  // namespace platform
