#include "app/commands_support.h"

#include <filesystem>

#include "app/command_registry.h"
#include "base/hooks.h"

namespace app {

namespace {

using nlohmann::json;
namespace shell = platform::shell;

base::Result<json> choose_files(SupportCommandDeps& deps, const op::AttachmentKind& kind) {
  shell::DialogOptions options;
  options.title = std::string(kind.label);
  options.filters = {shell::FileFilter{std::string(kind.label), kind.extensions}};
  options.multiple = true;
  auto chosen = deps.shell.dialog_open(options);
  if (!chosen) return base::fail(std::string(op::kChooseFailed));
  return op::read_chosen_files(kind, *chosen);
}

base::Result<json> download(SupportCommandDeps& deps, const std::string& id, const std::string& name) {
  shell::DialogOptions options;
  options.title = std::string(op::kSaveDialogTitle);
  options.default_path = op::proposed_file_name(name);
  auto chosen = deps.shell.dialog_save(options);
  if (!chosen) return base::fail(std::string(op::kDownloadUnfinished));
  if (!*chosen) return json(false);
  const std::filesystem::path path(**chosen);
  if (path.empty() || !path.is_absolute() || !path.has_filename())
    return base::fail(std::string(op::kSavePathUnavailable));
  const op::FetchedAttachment attachment = TRY(op::fetch_support_attachment(deps.attachments, id));
  TRY_STATUS(op::save_attachment(path, attachment.bytes));
  return json(true);
}

}  // namespace

void register_support_commands(Dispatcher& dispatcher, std::shared_ptr<SupportCommandDeps> deps) {
  CommandRegistry<Registrar::kSupport> commands(dispatcher);
  base::require_hook(deps->attachments.api_origin, "AttachmentEnv::api_origin");
  base::require_hook(deps->attachments.client, "AttachmentEnv::client");
  base::require_hook(deps->attachments.session_token, "AttachmentEnv::session_token");

  commands.async<"support_choose_files">([deps](auto call) -> base::Task<CommandResult> {
    const op::AttachmentKind* kind = op::find_attachment_kind(call.text("kind"));
    if (kind == nullptr) co_return base::fail(std::string(op::kAttachmentKindInvalid));
    std::function<base::Result<json>()> job = [deps, kind] { return choose_files(*deps, *kind); };
    auto task = base::run_blocking<json>(deps->runtime, std::move(job), std::string(op::kChooseFailed));
    co_return co_await std::move(task);
  });
  commands.async<"support_upload">([deps](auto call) -> base::Task<CommandResult> {
    auto args = std::make_shared<op::UploadArguments>(
        op::UploadArguments{call.text("name"), call.text("data"), call.text("nonce"), call.optional_text("batch")});
    if (auto checked = op::check_upload_arguments(*args); !checked) co_return std::unexpected(checked.error());
    std::function<base::Result<json>()> job = [deps, args] {
      return op::upload_support_attachment(deps->attachments, *args);
    };
    auto task = base::run_blocking<json>(deps->runtime, std::move(job), std::string(op::kUploadUnfinished));
    co_return co_await std::move(task);
  });
  commands.async<"support_preview">([deps](auto call) -> base::Task<CommandResult> {
    std::function<base::Result<json>()> job = [deps, id = call.text("id")]() -> base::Result<json> {
      const op::FetchedAttachment attachment = TRY(op::fetch_support_attachment(deps->attachments, id));
      return op::preview_answer(attachment);
    };
    auto task = base::run_blocking<json>(deps->runtime, std::move(job), std::string(op::kPreviewUnfinished));
    co_return co_await std::move(task);
  });
  commands.async<"support_download">([deps](auto call) -> base::Task<CommandResult> {
    std::string attachment_id = call.text("id");
    std::string proposed_name = call.text("name");
    if (auto checked = op::check_download_arguments(attachment_id, proposed_name); !checked)
      co_return std::unexpected(checked.error());
    std::function<base::Result<json>()> job = [deps, id = std::move(attachment_id), name = std::move(proposed_name)] {
      return download(*deps, id, name);
    };
    auto task = base::run_blocking<json>(deps->runtime, std::move(job), std::string(op::kDownloadUnfinished));
    co_return co_await std::move(task);
  });
  commands.async<"support_overlay_level">([](auto call) -> base::Task<CommandResult> {
    // The player windows keep their level on this platform; the command only answers who may ask.
    if (!op::is_support_player_window(call.window())) co_return base::fail(std::string(op::kPlayerWindowsOnly));
    co_return json();
  });
}

}  // namespace app
