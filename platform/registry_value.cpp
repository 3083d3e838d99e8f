#include <fmt/format.h>

#include "platform/registry.h"

#include "base/text.h"

namespace platform {
namespace {

void put16(std::vector<std::uint8_t>& out, std::uint32_t unit) {
  out.push_back(static_cast<std::uint8_t>(unit & 0xff));
  out.push_back(static_cast<std::uint8_t>(unit >> 8));
}


constexpr std::uint32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 scalar at `i`, advancing it; malformed input yields U+FFFD for one byte.
std::uint32_t next_scalar(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto bits = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b0 < 0x80) return ++i, b0;
  if (b0 >= 0xC2 && b0 < 0xE0 && cont(1)) {
    std::uint32_t cp = ((b0 & 0x1Fu) << 6) | bits(1);
    i += 2;
    return cp;
  }
  if (b0 >= 0xE0 && b0 < 0xF0 && cont(1) && cont(2)) {
    std::uint32_t cp = ((b0 & 0x0Fu) << 12) | (bits(1) << 6) | bits(2);
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return i += 3, cp;
  }
  if (b0 >= 0xF0 && b0 < 0xF5 && cont(1) && cont(2) && cont(3)) {
    std::uint32_t cp = ((b0 & 0x07u) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
    if (cp >= 0x10000 && cp <= 0x10FFFF) return i += 4, cp;
  }
  ++i;
  return kReplacement;
}

}  // namespace

std::vector<std::uint8_t> utf16le_from_utf8(std::string_view utf8) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < utf8.size();) {
    std::uint32_t cp = next_scalar(utf8, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put16(out, 0xD800 + (cp >> 10));
      put16(out, 0xDC00 + (cp & 0x3FF));
    } else {
      put16(out, cp);
    }
  }
  return out;
}

std::string utf8_from_utf16le(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  std::size_t n = bytes.size() / 2;
  auto unit = [&](std::size_t k) { return static_cast<std::uint32_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8)); };
  for (std::size_t k = 0; k < n; ++k) {
    std::uint32_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n && unit(k + 1) >= 0xDC00 && unit(k + 1) <= 0xDFFF) {
      base::text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(k + 1) - 0xDC00));
      ++k;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      base::text::append_utf8(out, kReplacement);
    } else {
      base::text::append_utf8(out, u);
    }
  }
  if (bytes.size() % 2) base::text::append_utf8(out, kReplacement);
  return out;
}

RegValue RegValue::sz(std::string_view utf8, std::uint32_t type) {
  RegValue v{type, utf16le_from_utf8(utf8)};
  v.data.push_back(0);
  v.data.push_back(0);
  return v;
}

RegValue RegValue::multi_sz(const std::vector<std::string>& items) {
  RegValue v{reg::kMultiSz, {}};
  for (const auto& item : items) {
    auto part = utf16le_from_utf8(item);
    v.data.insert(v.data.end(), part.begin(), part.end());
    v.data.insert(v.data.end(), {0, 0});
  }
  v.data.insert(v.data.end(), {0, 0});
  return v;
}

RegValue RegValue::dword(std::uint32_t x) {
  return {reg::kDword,
          {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(x >> 16),
           static_cast<std::uint8_t>(x >> 24)}};
}

RegValue RegValue::dword_big_endian(std::uint32_t x) {
  return {reg::kDwordBigEndian,
          {static_cast<std::uint8_t>(x >> 24), static_cast<std::uint8_t>(x >> 16), static_cast<std::uint8_t>(x >> 8),
           static_cast<std::uint8_t>(x)}};
}

RegValue RegValue::qword(std::uint64_t x) {
  RegValue v{reg::kQword, {}};
  for (int i = 0; i < 8; ++i) v.data.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
  return v;
}

namespace {
struct TypeName {
  std::uint32_t type;
  const char* name;
};
constexpr TypeName kTypeNames[] = {
    {reg::kNone, "REG_NONE"},           {reg::kSz, "REG_SZ"},       {reg::kExpandSz, "REG_EXPAND_SZ"},
    {reg::kBinary, "REG_BINARY"},       {reg::kDword, "REG_DWORD"}, {reg::kDwordBigEndian, "REG_DWORD_BIG_ENDIAN"},
    {reg::kLink, "REG_LINK"},           {reg::kMultiSz, "REG_MULTI_SZ"}, {reg::kQword, "REG_QWORD"},
};
}  // namespace

std::string reg_type_name(std::uint32_t type) {
  for (const auto& t : kTypeNames)
    if (t.type == type) return t.name;
  return "REG_UNKNOWN";
}

std::optional<std::uint32_t> reg_type_from_name(std::string_view name) {
  for (const auto& t : kTypeNames)
    if (name == t.name) return t.type;
  return std::nullopt;
}

std::optional<std::pair<Hive, std::string>> split_hive(std::string_view key_path) {
  auto slash = key_path.find('\\');
  std::string_view root = key_path.substr(0, slash);
  std::string rest = slash == std::string_view::npos ? std::string() : std::string(key_path.substr(slash + 1));
  std::string upper;
  for (char c : root) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (upper == "HKCU" || upper == "HKEY_CURRENT_USER") return std::pair{Hive::kCurrentUser, rest};
  if (upper == "HKLM" || upper == "HKEY_LOCAL_MACHINE") return std::pair{Hive::kLocalMachine, rest};
  return std::nullopt;
}

}  // namespace platform
