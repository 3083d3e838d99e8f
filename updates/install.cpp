#include "updates/install.h"

#include "base/text.h"
#include "base/url.h"
#include "updates/cache.h"
#include "updates/constants.h"
#include "updates/download_url.h"

namespace updates {
namespace {

std::optional<PendingUpdate> pending_copy(Updates& state) {
  std::lock_guard lock(state.pending_lock);
  return state.pending;
}

// The blocking part, under the connection gate: the package is read from the opened cache file
// and verified against the fresh release before anything of the network is touched.
base::Status install_package(const InstallDeps& deps, const Update& fresh) {
  const UpdateCache cache = TRY(UpdateCache::open(deps.paths));
  const std::string package = TRY(cache.read(kPackageFile, kMaxPackageBytes));
  TRY_STATUS(verify_package(deps.trust, base::crypto::as_bytes(package), fresh.signature, fresh.version));
  // The bytes handed on are the ones just verified, written afresh into a private folder before
  // anything is taken down: a package that cannot be installed leaves the connection as it was.
  const auto prepared = prepare_installer(deps.installer, fresh, package);
  if (!prepared) return fail_text(kInstallFailedText);
  deps.stop.generation.fetch_add(1);
  TRY_STATUS(engine::stop_engine(deps.stop));
  deps.lifecycle.exiting.store(true);
  if (!launch_installer(deps.installer, *prepared)) {
    deps.lifecycle.exiting.store(false);
    return fail_text(kInstallFailedText);
  }
  return {};
}

}  // namespace

base::Task<base::Status> update_install(const InstallDeps& deps, std::optional<std::string> version) {
  auto task = UpdateTask::begin(deps.state);
  if (!task) co_return std::unexpected(task.error());
  const auto pending = pending_copy(deps.state);
  if (!pending || !pending->release || !pending->package) co_return fail_text(kDownloadFirstText);
  if (version && *version != pending->release->version) co_return fail_text(kVersionChangedText);

  std::function<base::Result<std::optional<Update>>()> recheck = [&deps] { return check_release(deps.check); };
  auto fresh = co_await base::run_blocking(deps.runtime, std::move(recheck), std::string(kInstallTaskText));
  if (!fresh) co_return std::unexpected(fresh.error());
  if (!*fresh || (*fresh)->version != pending->release->version) co_return fail_text(kWithdrawnText);

  auto permit = co_await deps.gate.gate.async_acquire();
  const Update release = std::move(**fresh);
  std::function<base::Status()> job = [&deps, &release] { return install_package(deps, release); };
  auto outcome = co_await deps.runtime.blocking(std::move(job));
  permit.release();
  if (!outcome) co_return fail_text(kInstallTaskText);
  co_return std::move(*outcome);
}

base::Status update_open_download(Updates& state, const std::string& version, platform::SystemPrograms& programs) {
  const auto pending = pending_copy(state);
  if (!pending || !pending->release) return fail_text(kCheckFirstText);
  const Update& release = *pending->release;
  const auto url = base::Url::parse(release.download_url);
  if (version != release.version || !base::text::trim(release.signature).empty() || !url ||
      !check_manual_download_url(*url))
    return fail_text(kDownloadInfoChangedText);
  platform::ProgramRun run;
  run.args = {"url.dll,FileProtocolHandler", url->href()};
  run.capture_output = false;
  if (!programs.start("rundll32.exe", run)) return fail_text(kOpenLinkText);
  return {};
}

}  // namespace updates
