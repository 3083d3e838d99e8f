#include "operator/startup_migration.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/fs.h"
#include "base/text.h"
#include "operator/private_store.h"

namespace op {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 2> kNumberedFolders = {"subscriptions", "nodes"};

struct KernelDir {
  std::string_view engine;
  std::string_view extension;
};
constexpr std::array<KernelDir, 3> kKernelDirs = {{{"pelk", "yaml"}, {"mihomo", "yaml"}, {"sing-box", "json"}}};

// Files the kernel's configuration checks of older versions left in its work directory.
constexpr std::array<std::string_view, 8> kKernelLeftovers = {
    "candidate-config", "check-config",  "node-validation",  "subscription-validation",
    "tun-candidate.json", "advanced-check", "diagnostic-check", "validation.log"};


// A stored file that cannot be opened (damaged, foreign, or its key gone) is the user's data we
// cannot read, not a reason to refuse to start.
bool is_unreadable_entry(const base::Error& error) {
  return is_private_cache_unavailable(error) || base::is_missing(error);
}

base::Status migrate(const fs::path& logical, StartupMigrationReport& report) {
  auto read = read_private_cache(logical);
  if (read) return {};
  if (!is_unreadable_entry(read.error())) return std::unexpected(std::move(read).error());
  report.damaged.push_back(fmt::format("{}: {}", logical.string(), read.error().text));
  return {};
}

base::Status delete_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return base::fail(fmt::format("cannot delete {}: {}", path.string(), base::errno_text(errno)));
  return {};
}

base::Status delete_numbered_pending_files(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> doomed;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path name = it->path().filename();
    if (name.extension() != ".pending" || !base::text::is_ascii_digits(name.stem().string())) continue;
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) continue;
    doomed.push_back(it->path());
  }
  if (ec) return base::fail(fmt::format("cannot list {}: {}", dir.string(), ec.message()));
  for (const auto& path : doomed) TRY_STATUS(delete_file(path));
  return {};
}

bool exists_as_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

base::Result<StartupMigrationReport> migrate_private_cache_at_startup(const fs::path& data_dir) {
  StartupMigrationReport report;
  for (auto folder : kNumberedFolders) {
    fs::path dir = data_dir / folder;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    auto files = TRY(private_cache_numbered_files(dir));
    for (const auto& logical : files) TRY_STATUS(migrate(logical, report));
    TRY_STATUS(delete_numbered_pending_files(dir));
  }
  for (const auto& kernel : kKernelDirs) {
    fs::path dir = data_dir / "cores" / kernel.engine;
    fs::path config = dir / fmt::format("config.{}", kernel.extension);
    if (exists_as_regular_file(config)) TRY_STATUS(migrate(config, report));
    for (auto name : kKernelLeftovers) {
      if (exists_as_regular_file(dir / name)) TRY_STATUS(delete_file(dir / name));
    }
  }
  return report;
}

}  // namespace op
