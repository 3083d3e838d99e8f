#pragma once
// The subsystems behind the application's service seams, as this program is built.
#include "app/app.h"
#include "app/services.h"
#include "app/unbuilt_services.h"
#include "platform/paths.h"

namespace program {

// Stored files of older versions move into the private file store at start-up.
class StoreMigration final : public app::OperatorServices {
 public:
  std::uint64_t session_epoch() override { return 0; }
  void load_native_connection_cache(std::uint64_t) override {}
  base::Status load_private_cache_dir(const std::filesystem::path& dir) override;
  base::Status read_private_cache(const std::filesystem::path& file) override;
};

class ProgramServices {
 public:
  explicit ProgramServices(const platform::Paths& paths) : paths_(paths) {}

  app::Services view();
  // Puts the built subsystems' command bodies into the dispatcher.
  void register_commands(app::Application& application);

 private:
  const platform::Paths& paths_;
  app::UnbuiltEngine engine_;
  app::UnbuiltDataRoot data_root_;
  app::UnbuiltNetwork network_;
  app::UnbuiltLines lines_;
  StoreMigration account_;
  app::UnbuiltDesktop desktop_;
};

}  // namespace program
