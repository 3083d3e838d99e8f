#pragma once
// The update commands wired to the dispatcher: the check, the download and the installation run
// on the blocking pool (the release request, the package transfer and the cache's file work
// block); the cancel and the manual download page answer at once.
#include <memory>

#include "app/dispatcher.h"
#include "base/runtime.h"
#include "platform/shell/shell.h"
#include "platform/system_programs.h"
#include "updates/check.h"
#include "updates/download.h"
#include "updates/install.h"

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

}  // namespace app
