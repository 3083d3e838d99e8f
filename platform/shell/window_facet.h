#pragma once
// The shell's windows as the backend and the page router see them: addressed by label, each with
// one web view, and the events sent to their pages.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace platform::shell {

inline constexpr const char* kMainWindow = "main";
// Sent to every window that remains when a window is gone, with {label}: a window that opened
// another learns that it has to make it anew.
inline constexpr const char* kWindowDestroyedEvent = "shell.window.destroyed";

// What a window event hook is told. kCloseRequested may be prevented.
enum class WindowEvent { kCloseRequested, kFocused, kDestroyed };

// One display, in logical pixels with its scale factor (the page is told device pixels).
struct Monitor {
  std::optional<std::string> name;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int scale = 1;
};

// A window's state as the page asks for it. Position and size are in logical pixels.
struct WindowFacts {
  std::string title;
  bool visible = false;
  bool maximized = false;
  bool minimized = false;
  bool fullscreen = false;
  bool focused = false;
  bool decorated = true;
  bool resizable = true;
  bool enabled = true;
  int scale = 1;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// A window a page opens at run time.
struct NewWindow {
  std::string label;
  std::string url;
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool decorations = true;
  bool resizable = true;
  bool visible = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  // Whether the window can take the focus at all, and whether it takes it when first shown.
  bool focusable = true;
  bool focus = true;
  bool centered = false;
  bool fullscreen = false;
  // Nothing of the window is drawn but what its page draws.
  bool transparent = false;
  std::optional<std::pair<int, int>> position;
};

class WindowFacet {
 public:
  virtual ~WindowFacet() = default;

  // Every call on a label with no window fails with a text.
  virtual bool has_window(const std::string& label) const = 0;
  // The labels of the open windows, sorted.
  virtual std::vector<std::string> window_labels() const = 0;
  virtual base::Status window_create(const NewWindow& window) = 0;
  virtual base::Status window_show(const std::string& label) = 0;
  virtual base::Status window_hide(const std::string& label) = 0;
  virtual base::Status window_unminimize(const std::string& label) = 0;
  virtual base::Status window_minimize(const std::string& label) = 0;
  virtual base::Status window_maximize(const std::string& label) = 0;
  virtual base::Status window_unmaximize(const std::string& label) = 0;
  virtual base::Result<bool> window_is_maximized(const std::string& label) = 0;
  virtual base::Result<bool> window_is_visible(const std::string& label) = 0;
  virtual base::Status window_focus(const std::string& label) = 0;
  virtual base::Status window_center(const std::string& label) = 0;
  virtual base::Status window_set_title(const std::string& label, const std::string& title) = 0;
  virtual base::Status window_set_size(const std::string& label, int width, int height) = 0;
  virtual base::Status window_set_position(const std::string& label, int x, int y) = 0;
  virtual base::Status window_set_fullscreen(const std::string& label, bool fullscreen) = 0;
  virtual base::Status window_set_decorations(const std::string& label, bool decorations) = 0;
  // Moves the window with the pointer, as a drag on a title bar does.
  virtual base::Status window_start_dragging(const std::string& label) = 0;
  // Asks the window to close as its close button does: the window hook may prevent it.
  virtual base::Status window_close(const std::string& label) = 0;
  virtual base::Result<WindowFacts> window_facts(const std::string& label) = 0;
  // The display the window is on; nullopt when there is none.
  virtual base::Result<std::optional<Monitor>> window_monitor(const std::string& label) = 0;
  // Clears the window's web view caches (memory and disk); its web storage stays.
  virtual base::Status window_clear_browsing_data(const std::string& label) = 0;

  virtual std::optional<Monitor> primary_monitor() = 0;
  virtual std::vector<Monitor> monitors() = 0;
  // The pointer, in device pixels.
  virtual std::pair<int, int> cursor_position() = 0;

  // Events to the front end: to every window, or to one window by label.
  virtual base::Status emit(const std::string& event, const nlohmann::json& payload) = 0;
  virtual base::Status emit_to(const std::string& label, const std::string& event,
                               const nlohmann::json& payload) = 0;

  // The hook returns true to prevent a close request.
  virtual void on_window_event(
      std::function<bool(const std::string& label, WindowEvent event)> hook) = 0;
};

}  // namespace platform::shell
