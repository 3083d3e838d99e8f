// The character classes of base/text on Windows. The system's own ICU (icu.dll, Windows 10 1903 and
// later) answers from the same Unicode tables as ICU on Linux, supplementary planes included; it is
// loaded when first asked, so a program that never classifies characters never loads it. Without
// it (an older system) GetStringTypeW answers for the Basic Multilingual Plane, and characters
// beyond it count as neither letters nor digits.
#include "base/text.h"

#include <windows.h>

#include <cstdint>

namespace base::text {
namespace {

// ICU's C API as icu.dll exports it (unversioned names, UChar32 as int32_t).
constexpr std::int32_t kUcharAlphabetic = 0;  // UCHAR_ALPHABETIC
constexpr std::int8_t kDecimalNumber = 9;     // U_DECIMAL_DIGIT_NUMBER
constexpr std::int8_t kLetterNumber = 10;     // U_LETTER_NUMBER
constexpr std::int8_t kOtherNumber = 11;      // U_OTHER_NUMBER
using HasBinaryProperty = std::int8_t(__cdecl*)(std::int32_t c, std::int32_t property);
using CharType = std::int8_t(__cdecl*)(std::int32_t c);

struct SystemIcu {
  HasBinaryProperty has_binary_property = nullptr;
  CharType char_type = nullptr;
  bool loaded() const { return has_binary_property != nullptr && char_type != nullptr; }
};

const SystemIcu& system_icu() {
  static const SystemIcu icu = [] {
    SystemIcu found;
    HMODULE module = ::LoadLibraryExW(L"icu.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return found;
    found.has_binary_property =
        reinterpret_cast<HasBinaryProperty>(reinterpret_cast<void*>(::GetProcAddress(module, "u_hasBinaryProperty")));
    found.char_type = reinterpret_cast<CharType>(reinterpret_cast<void*>(::GetProcAddress(module, "u_charType")));
    return found;
  }();
  return icu;
}

WORD bmp_type(char32_t c) {
  if (c > 0xFFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  const wchar_t unit = static_cast<wchar_t>(c);
  WORD type = 0;
  return ::GetStringTypeW(CT_CTYPE1, &unit, 1, &type) ? type : 0;
}

}  // namespace

bool is_alphabetic(char32_t c) {
  const SystemIcu& icu = system_icu();
  if (icu.loaded()) return icu.has_binary_property(static_cast<std::int32_t>(c), kUcharAlphabetic) != 0;
  return (bmp_type(c) & C1_ALPHA) != 0;
}

bool is_numeric(char32_t c) {
  const SystemIcu& icu = system_icu();
  if (icu.loaded()) {
    const std::int8_t type = icu.char_type(static_cast<std::int32_t>(c));
    return type == kDecimalNumber || type == kLetterNumber || type == kOtherNumber;
  }
  return (bmp_type(c) & C1_DIGIT) != 0;
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

}  // namespace base::text
