#pragma once
// Where the application keeps things: its data and cache directories, the install's resources,
// a per-user temporary directory, and the roots of the stand-ins for machine state.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

class Paths {
 public:
  virtual ~Paths() = default;
  // The roaming data folder joined with the identifier; not created here.
  virtual base::Result<std::filesystem::path> data_dir() const = 0;
  // The local data folder joined with the identifier; not created here.
  virtual base::Result<std::filesystem::path> cache_dir() const = 0;
  // The install directory's `resources`.
  virtual base::Result<std::filesystem::path> resources_dir() const = 0;
  // The user's own temporary directory (never a shared world-writable one); exists on success.
  virtual base::Result<std::filesystem::path> temp_dir() const = 0;
  // Registry values and the service table live here; exists on success.
  virtual base::Result<std::filesystem::path> platform_state_dir() const = 0;
  // Pipe sockets and named objects live here; exists on success, owner-only.
  virtual base::Result<std::filesystem::path> runtime_dir() const = 0;
};

// Reads one environment variable; injectable so tests need not touch the real environment.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup process_env();

#ifdef _WIN32
// The known folders by default (roaming and local application data, the user's temporary
// folder), each overridable by its CORVANE_* setting (constants.h).
std::unique_ptr<Paths> make_windows_paths(EnvLookup env = process_env(), std::string identifier = {});
#else
// XDG locations by default, each overridable by its CORVANE_* setting (constants.h).
std::unique_ptr<Paths> make_linux_paths(EnvLookup env = process_env(), std::string identifier = {});
#endif

// The directory of the running executable (/proc/self/exe; GetModuleFileNameW on Windows).
base::Result<std::filesystem::path> executable_dir();

}  // namespace platform
