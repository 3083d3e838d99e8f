// reg.exe: `query KEY /v NAME`, `add KEY /v NAME /t TYPE /d DATA /f` and `delete KEY /v NAME /f`
// against the registry value store, in the Windows tool's layout. The machine GUID is taken from
// the Linux machine id when the store holds none.
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/paths.h"
#include "platform/registry.h"

namespace {

using namespace platform;

constexpr const char* kNotFound = "ERROR: The system was unable to find the specified registry key or value.\n";
constexpr const char* kInvalidSyntax = "ERROR: Invalid syntax.\nType \"REG /?\" for usage.\n";

std::string hive_long_name(Hive h) { return h == Hive::kCurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE"; }

bool same_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::optional<RegValue> machine_guid() {
  std::ifstream in("/etc/machine-id");
  std::string id;
  std::getline(in, id);
  if (id.size() != 32) return std::nullopt;
  return RegValue::sz(fmt::format("{}-{}-{}-{}-{}", id.substr(0, 8), id.substr(8, 4), id.substr(12, 4),
                                  id.substr(16, 4), id.substr(20)));
}

std::string data_text(const RegValue& v) {
  switch (v.type) {
    case reg::kSz:
    case reg::kExpandSz: {
      std::string s = utf8_from_utf16le(v.data);
      while (!s.empty() && s.back() == '\0') s.pop_back();
      return s;
    }
    case reg::kMultiSz: {
      std::string s = utf8_from_utf16le(v.data);
      while (!s.empty() && s.back() == '\0') s.pop_back();
      std::string out;
      for (char c : s) out += c == '\0' ? std::string("\\0") : std::string(1, c);
      return out;
    }
    case reg::kDword:
    case reg::kDwordBigEndian: {
      if (v.data.size() != 4) break;
      std::uint32_t x = v.type == reg::kDword
                            ? v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<std::uint32_t>(v.data[3]) << 24)
                            : v.data[3] | (v.data[2] << 8) | (v.data[1] << 16) | (static_cast<std::uint32_t>(v.data[0]) << 24);
      return fmt::format("0x{:x}", x);
    }
    default: break;
  }
  std::string hex;
  for (auto b : v.data) hex += fmt::format("{:02X}", b);
  return hex;
}

// Finds "/x VALUE" among the arguments.
std::optional<std::string> option(const std::vector<std::string>& args, std::string_view flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (same_ascii(args[i], flag)) return args[i + 1];
  return std::nullopt;
}
bool has_flag(const std::vector<std::string>& args, std::string_view flag) {
  for (const auto& a : args)
    if (same_ascii(a, flag)) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) {
    std::fputs(kInvalidSyntax, stderr);
    return 1;
  }
  auto target = split_hive(args[1]);
  auto name = option(args, "/v");
  if (!target || !name) {
    std::fputs(kInvalidSyntax, stderr);
    return 1;
  }
  auto [hive, key] = *target;
  auto paths = make_linux_paths();
  auto state = paths->platform_state_dir();
  if (!state) {
    std::fputs("ERROR: Access is denied.\n", stderr);
    return 1;
  }
  auto store = make_file_registry(*state / "registry");
  const std::string& verb = args[0];

  if (same_ascii(verb, "query")) {
    auto value = store->get_value(hive, key, *name);
    std::optional<RegValue> found = value ? *value : std::nullopt;
    if (!found && hive == Hive::kLocalMachine && same_ascii(key, "SOFTWARE\\Microsoft\\Cryptography") &&
        same_ascii(*name, "MachineGuid"))
      found = machine_guid();
    if (!found) {
      std::fputs(kNotFound, stderr);
      return 1;
    }
    std::fputs(fmt::format("\n{}\\{}\n    {}    {}    {}\n\n", hive_long_name(hive), key, *name,
                           reg_type_name(found->type), data_text(*found))
                   .c_str(),
               stdout);
    return 0;
  }
  if (same_ascii(verb, "add")) {
    std::string type_name = option(args, "/t").value_or("REG_SZ");
    auto type = reg_type_from_name(type_name);
    std::string data = option(args, "/d").value_or("");
    RegValue v;
    if (type == reg::kSz || type == reg::kExpandSz) {
      v = RegValue::sz(data, *type);
    } else if (type == reg::kDword || type == reg::kDwordBigEndian) {
      std::uint32_t x = 0;
      try {
        x = static_cast<std::uint32_t>(std::stoul(data, nullptr, 0));
      } catch (...) {
        std::fputs("ERROR: Invalid syntax.\n", stderr);
        return 1;
      }
      v = type == reg::kDword ? RegValue::dword(x) : RegValue::dword_big_endian(x);
    } else {
      std::fputs("ERROR: Invalid syntax.\n", stderr);
      return 1;
    }
    (void)store->create_key(hive, key);
    if (auto s = store->set_value(hive, key, *name, v); !s) {
      std::fprintf(stderr, "ERROR: %s\n", s.error().message.c_str());
      return 1;
    }
    std::fputs("The operation completed successfully.\n", stdout);
    return 0;
  }
  if (same_ascii(verb, "delete") && has_flag(args, "/f")) {
    auto removed = store->delete_value(hive, key, *name);
    if (!removed || !*removed) {
      std::fputs(kNotFound, stderr);
      return 1;
    }
    std::fputs("The operation completed successfully.\n", stdout);
    return 0;
  }
  std::fputs(kInvalidSyntax, stderr);
  return 1;
}
