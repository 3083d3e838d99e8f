/*
 * Takes the client from an empty or leftover data root to a running tray with its background work.
 * setup_app repairs the root's owner first, because the steps after it read and delete beneath
 * that folder. Cleanup of cached folders and kernel directories follows, then the tray, the
 * monitor thread and two runtime tasks. A failed cleanup is written to both the error stream and
 * the connection log and skipped, while a failed path lookup, thread start or tray build returns
 * at once and leaves the later steps undone.
 */
#include "app/startup.h"

#include <system_error>

#include <fmt/format.h>

#include "app/constants.h"
#include "storage/atomic_file.h"
#include "engine/constants.h"
#include "platform/paths.h"

namespace app {

namespace fs = std::filesystem;

std::string quoted_path(const fs::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

void repair_data_root_owner(AppContext& ctx, const fs::path& root) {
  auto& own = ctx.services.data_root;
  // The lambda gives the TRY macros a function to leave: a failure ends only the repair, and the
  // code after it turns the error into a report instead of passing it to setup_app.
  auto repair = [&]() -> base::Status {
    // Owner-only like every other private folder of the client.
    if (auto created = storage::create_private_dirs(root); !created) {
      return base::fail(fmt::format(
          "failed to create the application data root before owner repair: {}", created.error().text));
    }
    TRY_STATUS(own.finish_interrupted_rebuild(root));
    auto sid = TRY(own.process_user_sid());
    auto owner = TRY(own.owner_only_descriptor_owner(sid));
    bool owned = TRY(own.root_owned_by(root, owner));
    if (!owned) {
      ctx.err << fmt::format("应用数据目录 {} 的所有者不是当前用户，尝试接管\n", quoted_path(root));
      auto set = own.set_root_owner(root, owner);
      if (set) {
        // Only an access-denied answer leads on to a rebuild. With another code, such as 1307, the
        // repair ends here and the instance lock is not looked at.
        ctx.err << "已接管应用数据目录所有权\n";
      } else if (set.error().code == kOsAccessDenied) {
        ctx.err << fmt::format("接管所有权被拒绝，改为重建目录: {}\n", set.error().text);
        TRY_STATUS(own.rebuild_root(root, owner));
      } else {
        return base::fail(set.error().text);
      }
    }
    return own.clear_stale_instance_lock(root, owner);
  };
  if (auto done = repair(); !done) {
    ctx.err << fmt::format("应用数据目录所有者修复失败：{}\n", done.error().text);
    ctx.log.push_error("Windows 应用数据目录所有者自动修复失败");
  }
}

namespace {

// A damaged or unreadable file must not keep the client from starting: start-up is also what
// restores a user's system proxy after a crash. Such failures are reported and skipped.
void report_cleanup_failure(AppContext& ctx, const std::string& error) {
  ctx.err << fmt::format("启动清理未完成：{}\n", error);
  ctx.log.push_error(fmt::format("启动清理未完成：{}", error));
}

// "42.pending" passes with the stem "42", "4a.pending" fails on the letter, and "42.pending-0a0b"
// has another extension. A bare ".pending" counts as a name without extension in std::filesystem,
// so it fails the first test.
bool is_numbered_pending(const fs::path& name) {
  if (name.extension() != ".pending") return false;
  auto stem = name.stem().string();
  if (stem.empty()) return false;
  for (char c : stem) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void migrate_private_folder(AppContext& ctx, const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  // A folder that fails to load is still swept for pending files below.
  if (auto loaded = ctx.services.account.load_private_cache_dir(dir); !loaded) {
    report_cleanup_failure(ctx, loaded.error().text);
  }
  fs::directory_iterator it(dir, ec);
  if (ec) {
    report_cleanup_failure(ctx, fmt::format("{}: {}", dir.string(), ec.message()));
    return;
  }
  // The loop is written out because a range-for would advance with the throwing operator++;
  // increment(ec) turns a read error into a report.
  for (const fs::directory_iterator end; it != end;) {
    const auto& path = it->path();
    std::error_code type_ec;
    if (is_numbered_pending(path.filename()) && !it->is_directory(type_ec)) {
      std::error_code rm_ec;
      fs::remove(path, rm_ec);
      if (rm_ec) report_cleanup_failure(ctx, fmt::format("{}: {}", path.string(), rm_ec.message()));
    }
    it.increment(ec);
    if (ec) {
      report_cleanup_failure(ctx, fmt::format("{}: {}", dir.string(), ec.message()));
      return;
    }
  }
}

void clean_kernel_dir(AppContext& ctx, const fs::path& dir, std::string_view extension) {
  std::error_code ec;
  auto config = dir / fmt::format("config.{}", extension);
  // symlink_status does not follow links, so a link with this name is skipped, as is a missing
  // file. The content read is dropped here and only a failure matters.
  if (fs::is_regular_file(fs::symlink_status(config, ec))) {
    if (auto read = ctx.services.account.read_private_cache(config); !read) {
      report_cleanup_failure(ctx, read.error().text);
    }
  }
  for (auto name : kStaleKernelFiles) {
    auto path = dir / name;
    std::error_code st_ec;
    if (!fs::is_regular_file(fs::symlink_status(path, st_ec))) continue;
    std::error_code rm_ec;
    fs::remove(path, rm_ec);
    if (rm_ec) report_cleanup_failure(ctx, fmt::format("{}: {}", path.string(), rm_ec.message()));
  }
}

}  // namespace

base::Status setup_app(AppContext& ctx, std::vector<std::jthread>& threads) {
  auto& svc = ctx.services;
  const fs::path data_dir = TRY(svc.paths.data_dir());

  repair_data_root_owner(ctx, data_dir);
  // The log the local kernel writes in its work directory, named like the kernel executable.
  svc.engine.register_kernel_log(data_dir / engine::kCoresDirName / engine::kKernelFileName / engine::kRuntimeLogName);
  (void)svc.lines.load_connection_policy();

  try {
    // The epoch is read here, on the calling thread, before the new thread exists; a change of
    // session after that does not alter the value the load is given.
    threads.emplace_back([&account = svc.account, epoch = svc.account.session_epoch()] {
      account.load_native_connection_cache(epoch);
    });
  } catch (const std::system_error&) {
    return base::fail("failed to spawn thread");
  }

  const fs::path root = TRY(svc.paths.data_dir());
  for (auto folder : kPrivateCacheFolders) migrate_private_folder(ctx, root / folder);
  for (const auto& [engine, extension] : kKernelConfigDirs) {
    clean_kernel_dir(ctx, root / "cores" / engine, extension);
  }

  // An error here leaves the cache thread already in `threads`, so the caller has to join it on
  // failure too.
  TRY_STATUS(svc.desktop.build_tray(ctx));
  try {
    threads.emplace_back([&desktop = svc.desktop, &ctx](std::stop_token stop) { desktop.run_status_monitor(ctx, stop); });
  } catch (const std::system_error&) {
    return base::fail("failed to spawn thread");
  }

  ctx.runtime.spawn(svc.network.run_proxy_guard());
  ctx.runtime.spawn(svc.engine.prefill_service_status());
  return {};
}

}  // namespace app
