#include "updates/check.h"

#include "base/text.h"
#include "base/url.h"
#include "operator/constants.h"
#include "updates/cache.h"
#include "updates/constants.h"
#include "updates/download_url.h"
#include "updates/semver.h"

namespace updates {
namespace {

base::Result<std::optional<transport::ProxySettings>> release_proxy(PreferencesSource& source) {
  auto prefs = source.load();
  // Unreadable preferences send the request without a proxy; that is not the check's failure.
  if (!prefs || !prefs->builtin_proxy) return std::optional<transport::ProxySettings>{};
  auto url = base::Url::parse(prefs->proxy_url);
  if (!url) return base::fail(std::string(kProxyInvalidText));
  transport::ProxySettings proxy{url->href(), std::nullopt};
  if (!prefs->proxy_username.empty()) {
    if (!url->has_host() || url->scheme() == "file") return base::fail(std::string(kProxyCredentialsText));
    proxy.credentials = std::pair{prefs->proxy_username, prefs->proxy_password};
  }
  return std::optional(std::move(proxy));
}

}  // namespace

bool force_value(const nlohmann::json& raw) {
  if (!raw.is_object()) return false;
  const auto it = raw.find("force_update");
  return it != raw.end() && it->is_boolean() && it->get<bool>();
}

base::Result<std::optional<Update>> check_release(const ReleaseCheck& check) {
  auto running = parse_semver(check.running_version);
  if (!running) return base::fail(std::string(kConfigInvalidText));
  // Outside the initializer below: leaving it half-built would skip its members' destructors.
  std::optional<transport::ProxySettings> proxy = TRY(release_proxy(check.preferences));
  CheckOptions options{.config = check.config,
                       .current = *running,
                       .headers = {{std::string(op::kPlatformHeader), std::string(kTarget)}},
                       .timeout = kReleaseRequestTimeout,
                       .proxy = std::move(proxy),
                       .no_proxy = false,
                       .target = std::nullopt,
                       .test_trust_file = check.test_trust_file,
                       .log = check.log};
  if (!build_updater(options)) return base::fail(std::string(kConfigInvalidText));
  auto found = check_for_update(options);
  if (!found) return base::fail(std::string(kCheckFailedText));
  if (!*found) return std::optional<Update>{};
  Update& release = **found;

  const bool is_signed = !base::text::trim(release.signature).empty();
  auto url = base::Url::parse(release.download_url);
  if (!url || !(is_signed ? check_signed_download_url(*url) : check_manual_download_url(*url)))
    return base::fail(std::string(kDownloadUrlText));
  if (force_value(release.raw) && !is_signed) return base::fail(std::string(kForcedUnsignedText));
  // The component may offer a release that is not newer (its downgrade setting); this client
  // takes only a newer one.
  auto version = parse_semver(release.version);
  if (!version || !is_newer(*version, *running)) return std::optional<Update>{};
  return found;
}

base::Result<nlohmann::ordered_json> update_check(const UpdateCheckDeps& deps) {
  const UpdateTask task = TRY(UpdateTask::begin(deps.state));
  auto found = TRY(check_release(deps.check));
  if (!found) {
    deps.state.force.store(false);
    {
      std::lock_guard lock(deps.state.pending_lock);
      deps.state.pending.reset();
    }
    const UpdateCache cache = TRY(UpdateCache::open(deps.paths));
    cache.clear();
    return nlohmann::ordered_json(nullptr);
  }
  auto release = std::make_shared<const Update>(std::move(*found));
  deps.state.force.store(force_value(release->raw));
  const UpdateCache cache = TRY(UpdateCache::open(deps.paths));
  std::optional<std::filesystem::path> package = cache.load_verified(deps.trust, release->version, release->signature);

  const bool automatic = !base::text::trim(release->signature).empty();
  nlohmann::ordered_json info;
  info["version"] = release->version;
  info["notes"] = release->notes.value_or("");
  info["currentVersion"] = deps.check.running_version;
  info["date"] = release->date ? nlohmann::ordered_json(format_release_date(*release->date)) : nullptr;
  info["cached"] = package.has_value();
  info["automatic"] = automatic;
  info["downloadUrl"] = automatic ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(release->download_url);
  info["forceUpdate"] = force_value(release->raw);
  {
    std::lock_guard lock(deps.state.pending_lock);
    deps.state.pending = PendingUpdate{std::move(release), std::move(package)};
  }
  return info;
}

}  // namespace updates
