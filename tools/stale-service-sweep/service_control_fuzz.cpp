// The service table the cleanup reads and changes: a table is either refused or read, and each
// change the cleanup makes leaves a table that reads back with exactly that change.
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "base/testing/fuzz.h"
#include "tools/stale-service-sweep/constants.h"
#include "tools/stale-service-sweep/service_control.h"
#include "tools/stale-service-sweep/state_files.h"

namespace {

namespace fs = std::filesystem;

// The state root of this run, removed when the run ends.
struct TableRoot {
  fs::path path = fs::temp_directory_path() / ("sweep-service-fuzz-" + std::to_string(::getpid()));
  TableRoot() { fs::create_directories(path); }
  ~TableRoot() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// Entries named `name` in either case, as the table holds them now; -1 when it cannot be read.
long entries_named(const fs::path& file, std::string_view name) {
  auto text = sweep::read_state_file(file, sweep::kStateFileLimitBytes);
  if (!text || !*text) return -1;
  const auto doc = sweep::parse_state_document(**text);
  if (doc.is_discarded() || !doc.contains("services")) return -1;
  long n = 0;
  for (const auto& entry : doc["services"]) {
    const auto& text_name = entry["name"].get_ref<const std::string&>();
    if (text_name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size(); ++i) same = same && std::tolower(static_cast<unsigned char>(text_name[i])) == name[i];
    n += same ? 1 : 0;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const TableRoot root;
  const fs::path file = root.path / sweep::kServiceTableName;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto control = sweep::make_table_service_control(root.path);
  auto manager = control->open_manager();
  FUZZ_CHECK(manager.has_value());
  auto service = (*manager)->open_service("legacy-svc");
  if (!service) return 0;
  auto state = (*service)->query_state();
  if (!state) return 0;
  FUZZ_CHECK(*state >= sweep::ServiceState::kStopped && *state <= sweep::ServiceState::kRunning);
  if ((*service)->stop()) {
    FUZZ_CHECK(*state == sweep::ServiceState::kRunning);
    auto after = (*service)->query_state();
    FUZZ_CHECK(after.has_value() && *after == sweep::ServiceState::kStopPending);
  }
  const long before = entries_named(file, "legacy-svc");
  FUZZ_CHECK(before >= 1);
  if ((*service)->remove()) FUZZ_CHECK(entries_named(file, "legacy-svc") == before - 1);
  return 0;
}
