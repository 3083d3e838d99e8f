#pragma once
// The support attachment commands (`support_choose_files`, `support_upload`, `support_preview`,
// `support_download`, `support_overlay_level`), bodies in operator/attachments, dialogs from the
// desktop shell.
#include <memory>

#include "app/dispatcher.h"
#include "base/runtime.h"
#include "operator/attachments.h"
#include "platform/shell/dialog_facet.h"

namespace app {

struct SupportCommandDeps {
  base::Runtime& runtime;
  // Shows the native open and save dialogs; must outlive the dispatcher.
  platform::shell::DialogFacet& shell;
  op::AttachmentEnv attachments;
};

void register_support_commands(Dispatcher& dispatcher, std::shared_ptr<SupportCommandDeps> deps);

}  // namespace app
