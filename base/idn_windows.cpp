#include "base/idn.h"

#include "base/text.h"
#include "base/win32.h"

namespace base::idn {
namespace {

std::optional<std::wstring> convert(decltype(&::IdnToAscii) api, std::wstring_view in) {
  if (in.empty()) return std::nullopt;
  const int n = api(0, in.data(), static_cast<int>(in.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  if (api(0, in.data(), static_cast<int>(in.size()), out.data(), n) != n) return std::nullopt;
  return out;
}

// A label already in ASCII form passes IdnToAscii unchecked; libidn2 refuses one whose punycode
// does not decode to a valid name. The same holds here: the label must decode and encode back to
// itself (letter case aside), so "xn--a" and a bare "xn--" are refused as on Linux.
bool ascii_label_valid(std::wstring_view label) {
  const std::string lowered = text::ascii_lower(win::narrow(label));
  if (!lowered.starts_with("xn--")) return true;
  auto decoded = convert(&::IdnToUnicode, win::wide(lowered));
  if (!decoded) return false;
  auto again = convert(&::IdnToAscii, *decoded);
  return again && text::ascii_lower(win::narrow(*again)) == lowered;
}

}  // namespace

std::optional<std::string> to_ascii(std::string_view host) {
  // Since Windows 8 the conversion follows UTS #46 (nontransitional), as libidn2 is asked to on Linux.
  auto ascii = convert(&::IdnToAscii, win::wide(host));
  if (!ascii) return std::nullopt;
  std::wstring_view rest = *ascii;
  for (;;) {
    const auto dot = rest.find(L'.');
    if (!ascii_label_valid(rest.substr(0, dot))) return std::nullopt;
    if (dot == std::wstring_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return win::narrow(*ascii);
}

}  // namespace base::idn
