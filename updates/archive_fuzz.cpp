// Installer archives as packages carry them: an archive is extracted or refused with a text; what
// is extracted lies inside its fresh work folder as plain files and folders whose names are safe
// on Windows, within the size limit, and nothing appears beside the work folder.
#include <filesystem>

#include "base/testing/fuzz.h"
#include "platform/fakes/temp_dir.h"
#include "updates/installer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  static const platform::TempDir parent;
  const std::string_view archive = base::fuzz::text_of(data, size);
  (void)updates::package_kind(archive);
  (void)updates::safe_entry_name(archive.substr(0, 256));

  const auto work = updates::make_update_temp_dir(parent.path(), "app", "3.0.4");
  FUZZ_CHECK(work.has_value());
  const auto extracted = updates::extract_zip(archive, *work);
  if (!extracted) FUZZ_CHECK(!extracted.error().text.empty());
  std::uintmax_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(*work)) {
    FUZZ_CHECK(!entry.is_symlink());
    FUZZ_CHECK(entry.is_regular_file() || entry.is_directory());
    FUZZ_CHECK(updates::safe_entry_name(fs::relative(entry.path(), *work).generic_string()));
    if (entry.is_regular_file()) total += entry.file_size();
  }
  FUZZ_CHECK(total <= (std::uintmax_t{1} << 30));
  std::size_t beside = 0;
  for (const auto& entry : fs::directory_iterator(parent.path())) beside += entry.path() != *work ? 1 : 0;
  FUZZ_CHECK(beside == 0);
  fs::remove_all(*work);
  return 0;
}
