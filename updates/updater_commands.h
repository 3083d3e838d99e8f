#pragma once
// The updater component's own command group: `check`, `download`, `install` and
// `download_and_install`. No window is granted them today, but the bodies stay complete so a
// permission set that ever grants them gets the component's behaviour, not a stub.
//
// Its download path serves `shell.updater.download` and `shell.updater.download_and_install`
// (through app::UpdaterCommandGroup): one URL, progress on the calling window's channel, the
// verified bytes kept in that window's resources or installed at once, never the update cache.
// The front end's `update_download` command, with its mirrors, progress to every window and the
// update cache, is the other path, updates/download.h.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/installer_launch.h"
#include "updates/constants.h"
#include "updates/diagnostics.h"
#include "updates/release.h"
#include "updates/semver.h"

namespace updates {

// The bytes of one downloaded package whose signature held.
struct DownloadedBytes {
  std::string bytes;
};

// One window's resources: what a command leaves for a later one, each under a number issued
// here. Released as a whole with the window; shared by the window's concurrent commands.
class WindowResources {
 public:
  std::uint32_t add(Update update);
  std::uint32_t add(DownloadedBytes bytes);
  // The shell's resource error when `rid` is unknown or names the other kind.
  base::Result<std::shared_ptr<const Update>> update(std::uint32_t rid) const;
  base::Result<std::shared_ptr<const DownloadedBytes>> bytes(std::uint32_t rid) const;
  base::Status close(std::uint32_t rid);
  void release_all();
  std::size_t size() const;

 private:
  using Entry = std::variant<std::shared_ptr<const Update>, std::shared_ptr<const DownloadedBytes>>;
  std::uint32_t insert(Entry entry);
  mutable std::mutex lock_;
  std::uint32_t next_ = 0;
  std::map<std::uint32_t, Entry> entries_;
};

// The caller's `onEvent` channel: one JSON text per message.
class DownloadEventChannel {
 public:
  virtual ~DownloadEventChannel() = default;
  virtual base::Status send(std::string_view json_text) = 0;
};

// What the commands read besides their arguments: the component's settings and the process.
struct UpdaterCommandEnv {
  UpdaterConfig config;
  SemVer running_version;
  std::string app_name;
  std::filesystem::path temp_parent;  // the user's temporary folder
  platform::InstallerLaunch* launch = nullptr;
  // The shell's clean-up before the process ends, run once an installer has started.
  std::function<void()> before_exit;
  engine::ConnectionLog* log = nullptr;  // the client's log, for the component's diagnostics
  // The package is held in memory until stored, so a longer body is refused as it arrives.
  std::size_t max_package_bytes = kMaxPackageBytes;
  std::optional<std::filesystem::path> test_trust_file;  // test builds only
};

// Who calls: the window's resources and, for the commands with `onEvent`, its channel (absent
// when the caller sent none).
struct UpdaterCaller {
  std::shared_ptr<WindowResources> resources;
  std::shared_ptr<DownloadEventChannel> on_event;
};

// The named command's body, ready to run on a thread of the caller's choosing; none for a name
// that is not one of the four. Its arguments are read when it runs.
using UpdaterCommandBody = std::function<base::Result<nlohmann::ordered_json>()>;
std::optional<UpdaterCommandBody> updater_command_body(std::shared_ptr<const UpdaterCommandEnv> env,
                                                      std::string_view name, nlohmann::json args,
                                                      UpdaterCaller caller);

// Runs the named command as its own task; none for a name that is not one of the four.
std::optional<std::future<base::Result<nlohmann::ordered_json>>> dispatch_updater_command(
    std::shared_ptr<const UpdaterCommandEnv> env, std::string_view name, nlohmann::json args, UpdaterCaller caller);

// The announced size from a Content-Length value; none when it is not a plain decimal count.
std::optional<std::uint64_t> announced_length(std::string_view value);

// A release time as RFC 3339 text; fails when the offset has seconds or the year four digits
// cannot hold.
base::Result<std::string> rfc3339_text(const ReleaseDate& date);

// The package against the signature text and the public key, and the signed version against
// the announced one; the verifier's, the decoder's or the component's English text on failure.
base::Status verify_update_signature(std::string_view package, std::string_view signature, std::string_view pubkey,
                                     std::string_view expected_version, bool require_signed_version);

}  // namespace updates
