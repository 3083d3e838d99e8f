#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "storage/atomic_file.h"
#include "platform/constants.h"
#include "platform/paths.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// A directory we create or use for private files must be ours and closed to others.
base::Status check_private_dir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::fail(fmt::format("cannot inspect {}", dir.string()));
  if (!S_ISDIR(st.st_mode)) return base::fail(fmt::format("not a directory: {}", dir.string()));
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
    return base::fail(fmt::format("the directory is not private to this user: {}", dir.string()));
  return {};
}

class LinuxPaths final : public Paths {
 public:
  LinuxPaths(EnvLookup env, std::string identifier) : env_(std::move(env)), id_(std::move(identifier)) {}

  base::Result<fs::path> data_dir() const override {
    if (auto o = TRY(override_of(kEnvDataDir))) return *o;
    return TRY(xdg("XDG_DATA_HOME", ".local/share")) / id_;
  }
  base::Result<fs::path> cache_dir() const override {
    if (auto o = TRY(override_of(kEnvCacheDir))) return *o;
    return TRY(xdg("XDG_CACHE_HOME", ".cache")) / id_;
  }
  base::Result<fs::path> resources_dir() const override {
    if (auto o = TRY(override_of(kEnvResourcesDir))) return *o;
    return TRY(executable_dir()) / "resources";
  }
  base::Result<fs::path> temp_dir() const override {
    fs::path dir;
    if (auto o = TRY(override_of(kEnvTempDir))) {
      dir = *o;
    } else if (auto run = runtime_base()) {
      dir = *run / "corvane-tmp";
    } else {
      dir = TRY(xdg("XDG_CACHE_HOME", ".cache")) / "corvane-tmp";
    }
    TRY_STATUS(storage::create_private_dirs(dir));
    TRY_STATUS(check_private_dir(dir));
    return dir;
  }
  base::Result<fs::path> platform_state_dir() const override {
    fs::path dir;
    if (auto o = TRY(override_of(kEnvPlatformDir))) dir = *o;
    else dir = TRY(xdg("XDG_STATE_HOME", ".local/state")) / "corvane-platform";
    TRY_STATUS(storage::create_private_dirs(dir));
    return dir;
  }
  base::Result<fs::path> runtime_dir() const override {
    fs::path dir;
    if (auto o = TRY(override_of(kEnvRuntimeDir))) dir = *o;
    else if (auto run = runtime_base()) dir = *run / "corvane";
    else dir = TRY(temp_dir()) / "runtime";
    TRY_STATUS(storage::create_private_dirs(dir));
    TRY_STATUS(check_private_dir(dir));
    return dir;
  }

 private:
  base::Result<std::optional<fs::path>> override_of(const char* name) const {
    auto v = env_(name);
    if (!v || v->empty()) return std::optional<fs::path>{};
    fs::path p(*v);
    if (!p.is_absolute()) return base::fail(fmt::format("{} must be an absolute path: {}", name, *v));
    return std::optional<fs::path>(p.lexically_normal());
  }

  base::Result<fs::path> home() const {
    if (auto h = env_("HOME"); h && !h->empty() && fs::path(*h).is_absolute()) return fs::path(*h);
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
      return fs::path(found->pw_dir);
    return base::fail("cannot find the home directory of this user");
  }

  // An XDG base directory: the variable when it holds an absolute path (relative ones are to be
  // ignored), else the default under the home directory.
  base::Result<fs::path> xdg(const char* var, const char* fallback) const {
    if (auto v = env_(var); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
    return TRY(home()) / fallback;
  }

  // XDG_RUNTIME_DIR when it is usable: absolute, ours and private.
  std::optional<fs::path> runtime_base() const {
    auto v = env_("XDG_RUNTIME_DIR");
    if (!v || v->empty() || !fs::path(*v).is_absolute()) return std::nullopt;
    if (!check_private_dir(*v)) return std::nullopt;
    return fs::path(*v);
  }

  EnvLookup env_;
  std::string id_;
};

}  // namespace

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

std::unique_ptr<Paths> make_linux_paths(EnvLookup env, std::string identifier) {
  if (identifier.empty()) identifier = app_identifier();
  return std::make_unique<LinuxPaths>(std::move(env), std::move(identifier));
}

base::Result<std::filesystem::path> executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail(fmt::format("cannot find the running program: {}", ec.message()));
  return exe.parent_path();
}

}  // namespace platform
