#pragma once
// The update commands wired to the dispatcher: the check, the download and the installation run
// on the blocking pool (the release request, the package transfer and the cache's file work
// block); the cancel and the manual download page answer at once.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/dispatcher.h"
#include "base/runtime.h"
#include "platform/shell/shell.h"
#include "platform/system_programs.h"
#include "updates/check.h"
#include "updates/download.h"
#include "updates/install.h"
#include "updates/updater_commands.h"

namespace app {

inline constexpr std::string_view kUpdateTaskFailedText = "blocking task did not complete";

// `update-progress` to every window of the application.
class ShellProgressEvents final : public updates::ProgressEvents {
 public:
  explicit ShellProgressEvents(platform::shell::Shell& shell) : shell_(shell) {}
  void send(const nlohmann::json& progress) override;

 private:
  platform::shell::Shell& shell_;
};

struct UpdateCommandDeps {
  base::Runtime& runtime;
  updates::UpdateCheckDeps check;
  updates::DownloadDeps download;
  updates::InstallDeps install;
  platform::SystemPrograms& programs;
};

// The dependencies must outlive the dispatcher.
void register_update_commands(Dispatcher& dispatcher, std::shared_ptr<UpdateCommandDeps> deps);

inline constexpr std::string_view kUpdaterComponent = "updater";

// The updater component's command group ("shell.updater.check" and its three siblings), reached
// only where the window permissions grant them, which the shipped description does for no window.
// Each window keeps what its calls leave in a resource table of its own, made at its first call
// and released with the window; a download's events go on the caller's channel to that window
// alone. Bodies run on the blocking pool (the release request and the package transfer block).
class UpdaterCommandGroup final : public platform::shell::CommandGroup {
 public:
  UpdaterCommandGroup(base::Runtime& runtime, std::shared_ptr<const updates::UpdaterCommandEnv> env)
      : runtime_(runtime), env_(std::move(env)) {}

  bool serve(platform::shell::GroupCall call, platform::shell::CommandReply& reply) override;
  void release_window(const std::string& label) override;
  // The window's table; none before its first call and once the window is gone.
  std::shared_ptr<updates::WindowResources> resources(const std::string& label) const;

 private:
  std::shared_ptr<updates::WindowResources> table_for(const std::string& label);

  base::Runtime& runtime_;
  std::shared_ptr<const updates::UpdaterCommandEnv> env_;
  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<updates::WindowResources>> tables_;
};

}  // namespace app
