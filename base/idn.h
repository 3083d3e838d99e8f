#pragma once
// The system's conversion of an international domain name to its ASCII form (UTS #46,
// nontransitional, input normalised to NFC), for base/url: libidn2 on Linux, IdnToAscii on Windows.
#include <optional>
#include <string>
#include <string_view>

namespace base::idn {

// The ASCII form of `host` (valid UTF-8), label by label; nothing when the name is not valid.
std::optional<std::string> to_ascii(std::string_view host);

}  // namespace base::idn
