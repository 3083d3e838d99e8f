#include "lines/plain_file.h"

#include "storage/atomic_file.h"
#include "base/text.h"
#include "lines/rules_constants.h"

namespace lines {

base::Status write_plain_file(const std::filesystem::path& path, std::string_view text,
                              std::string_view rename_failed_text) {
  if (base::text::trim(text).empty()) return base::fail(std::string(kPlainFileRequiredText));
  if (text.size() > kPlainFileMaxBytes) return base::fail(std::string(kPlainFileTooLargeText));
  auto replaced = storage::replace_file_atomic(path, text);
  if (!replaced) {
    return base::fail(replaced.error().renaming ? std::string(rename_failed_text) : replaced.error().reason);
  }
  return {};
}

}  // namespace lines
