#include "app/commands_updates.h"

#include <functional>
#include <string>

#include "app/command_registry.h"
#include "updates/constants.h"

namespace app {
namespace {

// A download's events, on the channel the calling page named.
class PageDownloadEvents final : public updates::DownloadEventChannel {
 public:
  explicit PageDownloadEvents(std::shared_ptr<platform::shell::WindowChannel> channel) : channel_(std::move(channel)) {}
  base::Status send(std::string_view json_text) override { return channel_->send(json_text); }

 private:
  std::shared_ptr<platform::shell::WindowChannel> channel_;
};

base::Task<void> answer_when_done(base::Runtime& runtime, updates::UpdaterCommandBody body,
                                  platform::shell::CommandReply reply) {
  auto answer = co_await base::run_blocking(runtime, std::move(body), std::string(kUpdateTaskFailedText));
  if (!answer) co_return reply(std::unexpected(answer.error()));
  reply(nlohmann::json(*answer));
}

}  // namespace

bool UpdaterCommandGroup::serve(platform::shell::GroupCall call, platform::shell::CommandReply& reply) {
  const bool streams = call.command == "download" || call.command == "download_and_install";
  if (!streams && call.command != "check" && call.command != "install") return false;
  updates::UpdaterCaller caller{table_for(call.window), nullptr};
  if (streams) {
    auto channel = call.channel("onEvent");
    if (!channel) {
      reply(std::unexpected(channel.error()));
      return true;
    }
    caller.on_event = std::make_shared<PageDownloadEvents>(std::move(*channel));
  }
  auto body = updates::updater_command_body(env_, call.command, std::move(call.args), std::move(caller));
  if (!body) return false;
  runtime_.spawn(answer_when_done(runtime_, std::move(*body), std::move(reply)));
  return true;
}

std::shared_ptr<updates::WindowResources> UpdaterCommandGroup::table_for(const std::string& label) {
  std::lock_guard lock(lock_);
  auto& table = tables_[label];
  if (!table) table = std::make_shared<updates::WindowResources>();
  return table;
}

void UpdaterCommandGroup::release_window(const std::string& label) {
  std::shared_ptr<updates::WindowResources> table;
  {
    std::lock_guard lock(lock_);
    const auto it = tables_.find(label);
    if (it == tables_.end()) return;
    table = std::move(it->second);
    tables_.erase(it);
  }
  // A command of the window still running holds the table; what it held goes now, and what it
  // adds later goes with its last holder.
  table->release_all();
}

std::shared_ptr<updates::WindowResources> UpdaterCommandGroup::resources(const std::string& label) const {
  std::lock_guard lock(lock_);
  const auto it = tables_.find(label);
  return it == tables_.end() ? nullptr : it->second;
}

void ShellProgressEvents::send(const nlohmann::json& progress) {
  (void)shell_.emit(std::string(updates::kUpdateProgressEvent), progress);
}

void register_update_commands(Dispatcher& dispatcher, std::shared_ptr<UpdateCommandDeps> deps) {
  CommandRegistry<Registrar::kUpdates> commands(dispatcher);
  commands.async<"update_check">([deps](auto) -> base::Task<CommandResult> {
    std::function<CommandResult()> body = [deps]() -> CommandResult {
      return nlohmann::json(TRY(updates::update_check(deps->check)));
    };
    co_return co_await base::run_blocking(deps->runtime, std::move(body), std::string(kUpdateTaskFailedText));
  });
  commands.async<"update_download">([deps](auto call) -> base::Task<CommandResult> {
    std::function<CommandResult()> body = [deps, version = call.optional_text("version")]() -> CommandResult {
      TRY_STATUS(updates::update_download(deps->download, version));
      return nlohmann::json(nullptr);
    };
    // The package is verified on this worker: one that does not complete is that task unfinished.
    co_return co_await base::run_blocking(deps->runtime, std::move(body), std::string(updates::kVerifyTaskText));
  });
  commands.async<"update_cancel">([deps](auto) -> base::Task<CommandResult> {
    auto cancelled = updates::update_cancel(deps->download.state);
    if (!cancelled) co_return std::unexpected(cancelled.error());
    co_return nlohmann::json(nullptr);
  });
  commands.async<"update_install">([deps](auto call) -> base::Task<CommandResult> {
    auto installed = co_await updates::update_install(deps->install, call.optional_text("version"));
    if (!installed) co_return std::unexpected(installed.error());
    co_return nlohmann::json(nullptr);
  });
  commands.async<"update_open_download">([deps](auto call) -> base::Task<CommandResult> {
    auto opened = updates::update_open_download(deps->download.state, call.text("version"), deps->programs);
    if (!opened) co_return std::unexpected(opened.error());
    co_return nlohmann::json(nullptr);
  });
}

}  // namespace app
