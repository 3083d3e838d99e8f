/*
 * Turns start at login on and off by writing or deleting one desktop entry file. The on or off
 * state is not kept in memory: enable writes the text built by entry_text, disable removes the
 * file, and is_enabled reads it again each time, so changes made by the session's own settings are
 * seen.
 */
#include "platform/shell/autostart.h"

#include <cstdlib>
#include <system_error>

#include <fmt/core.h>

#include "storage/atomic_file.h"

namespace platform::shell {

namespace fs = std::filesystem;

Autostart::Autostart(fs::path dir, std::string file_stem, std::string executable, std::string name)
    : dir_(std::move(dir)),
      file_stem_(std::move(file_stem)),
      executable_(std::move(executable)),
      name_(std::move(name)) {}

fs::path Autostart::default_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // An unset, empty or relative value falls through to the home directory, since the XDG rules
  // accept only absolute paths here.
  if (config != nullptr && config[0] == '/') return fs::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/") / ".config" / "autostart";
}

fs::path Autostart::entry_path() const { return dir_ / (file_stem_ + ".desktop"); }

std::string desktop_exec_quote(std::string_view path) {
  // Inside double quotes the Exec key needs \" \` \$ \\ escaped; the desktop entry string type
  // then escapes each backslash once more, and a literal % is written %%.
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '\\') {
      // Eight in the source are four in the file: one backslash doubled for the quotes, then
      // doubled again for the string type.
      quoted += "\\\\\\\\";
      continue;
    }
    if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
    if (c == '%') {
      quoted += "%%";
      continue;
    }
    // A line break would end the Exec line and let the rest of the path be read as another key.
    if (c == '\n' || c == '\r') continue;
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string Autostart::entry_text() const {
  std::string name;
  for (char c : name_) {
    if (c != '\n' && c != '\r') name += c;
  }
  return fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName={}\nExec={}\nTerminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      name, desktop_exec_quote(executable_));
}

base::Result<bool> Autostart::is_enabled() const {
  auto text = storage::read_file_nofollow(entry_path(), 64 * 1024);
  if (!text) {
    if (storage::is_missing(text.error())) return false;
    return std::unexpected(text.error());
  }
  // An entry the user switched off in the session settings stays on disk but is hidden.
  return text->find("\nHidden=true") == std::string::npos &&
         text->find("\nX-GNOME-Autostart-enabled=false") == std::string::npos;
}

base::Status Autostart::enable() const {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return base::fail(fmt::format("cannot create {}: {}", dir_.string(), ec.message()));
  // Replaces the whole entry, so enabling also clears a Hidden=true line left by the user's
  // settings.
  return storage::write_file_atomic(entry_path(), entry_text(), 0644);
}

base::Status Autostart::disable() const {
  std::error_code ec;
  // Removing a missing file sets no error, so disabling twice succeeds.
  fs::remove(entry_path(), ec);
  if (ec) return base::fail(fmt::format("cannot remove {}: {}", entry_path().string(), ec.message()));
  return {};
}

}  // namespace platform::shell
