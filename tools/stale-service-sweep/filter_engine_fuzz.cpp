// The filter store the cleanup reads and the GUID texts in it: a GUID text accepted is exactly the
// GUID written back (either case, with or without braces), and a store is either refused or
// enumerated whole with keys that are GUIDs.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "base/testing/fuzz.h"
#include "tools/stale-service-sweep/constants.h"
#include "tools/stale-service-sweep/filter_engine.h"

namespace {

namespace fs = std::filesystem;

std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

void check_guid_text(std::string_view text) {
  auto guid = sweep::parse_guid(text);
  if (!guid) return;
  const std::string written = sweep::guid_text(*guid);
  FUZZ_CHECK(sweep::parse_guid(written) == guid);
  const std::string_view bare = text.size() == 38 ? text.substr(1, 36) : text;
  FUZZ_CHECK(upper(bare) == written.substr(1, 36));
}

// The state root of this run, removed when the run ends.
struct StoreRoot {
  fs::path path = fs::temp_directory_path() / ("sweep-filter-fuzz-" + std::to_string(::getpid()));
  StoreRoot() { fs::create_directories(path / sweep::kFilterStoreDirName); }
  ~StoreRoot() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

const fs::path& store_root() {
  static const StoreRoot root;
  return root.path;
}

void check_store(std::string_view text) {
  sweep::FileFilterEngine engine(store_root());
  {
    std::ofstream out(engine.store_file(), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  sweep::EngineHandle handle = 0;
  if (engine.engine_open({"fuzz", 0, 0}, &handle) != 0) return;
  sweep::EnumHandle enumeration = 0;
  if (engine.filter_create_enum_handle(handle, &enumeration) == 0) {
    sweep::FilterArray* array = nullptr;
    std::uint32_t returned = 0;
    if (engine.filter_enum(handle, enumeration, 100000, &array, &returned) == 0) {
      FUZZ_CHECK(array != nullptr && array->entries.size() == returned);
      for (const auto& entry : array->entries) {
        FUZZ_CHECK(sweep::parse_guid(sweep::guid_text(entry.filter_key)) == entry.filter_key);
      }
      engine.free_memory(&array);
    }
    engine.filter_destroy_enum_handle(handle, enumeration);
  }
  engine.engine_close(handle);
  FUZZ_CHECK(engine.open_sessions() == 0 && engine.open_enum_handles() == 0 && engine.unfreed_arrays() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = base::fuzz::text_of(data, size);
  check_guid_text(text);
  // A GUID inside a store's key as well, so the GUID seeds reach the reader of stored filters.
  if (size <= 64 && text.find('"') == std::string_view::npos && text.find('\\') == std::string_view::npos) {
    check_store(R"({"filters":[{"key":")" + std::string(text) + R"("}]})");
  }
  check_store(text);
  return 0;
}
