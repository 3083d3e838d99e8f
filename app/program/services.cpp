#include "app/program/services.h"

#include "operator/startup_migration.h"

namespace program {

base::Status StoreMigration::load_private_cache_dir(const std::filesystem::path& dir) {
  return op::migrate_private_cache_folder(dir);
}

base::Status StoreMigration::read_private_cache(const std::filesystem::path& file) {
  return op::migrate_private_cache_file(file);
}

app::Services ProgramServices::view() {
  return app::Services{paths_, engine_, data_root_, network_, lines_, account_, desktop_};
}

void ProgramServices::register_commands(app::Application&) {}

}  // namespace program
