#pragma once
// The command groups of the shell's optional components ("shell.<component>.<command>" beside the
// shell's own window, event and notification commands), and the one path every bridge takes for
// a page's shell command: the window permissions first, then the component's group, then the
// shell's own router. A group answers later, from any thread, and keeps what it holds for a window
// until the shell tells it the window is gone.
//
// Channels: a command that streams messages back takes a channel argument, a number the page
// chose (0 to 4294967295). Each message goes to the calling window alone, as the event
// kChannelEvent with the payload {"id": <channel>, "message": <the message's JSON text>}; the text
// is handed over as written, so the page reads the message exactly as the component wrote it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/shell/page_router.h"
#include "ui/description/permissions.h"

namespace platform::shell {

// The answer to one command of a page; called once, from any thread.
using CommandReply = std::function<void(base::Result<nlohmann::json>)>;

inline constexpr const char* kChannelEvent = "shell.channel";

// One channel of a page, bound to the window that opened it.
class WindowChannel {
 public:
  WindowChannel(WindowFacet& windows, std::string label, std::uint32_t id)
      : windows_(windows), label_(std::move(label)), id_(id) {}
  // Fails when the window is gone; nothing else is sent anywhere.
  base::Status send(std::string_view json_text);
  std::uint32_t id() const { return id_; }

 private:
  WindowFacet& windows_;
  std::string label_;
  std::uint32_t id_;
};

// One permitted call of a group's command.
struct GroupCall {
  WindowFacet& windows;
  std::string window;   // the calling window's label
  std::string command;  // without the component: "check" for "shell.updater.check"
  nlohmann::json args;

  // The channel the page named under `key`, to the calling window; the shell's invalid-argument
  // text when the key is missing or holds no channel number.
  base::Result<std::shared_ptr<WindowChannel>> channel(const char* key) const;
};

class CommandGroup {
 public:
  virtual ~CommandGroup() = default;
  // Takes a permitted call and answers it through `reply`; false (and `reply` untouched) when the
  // group has no such command.
  virtual bool serve(GroupCall call, CommandReply& reply) = 0;
  // The window is gone: whatever the group keeps for it is released.
  virtual void release_window(const std::string& label) = 0;
};

// The groups a shell serves, by component; safe to use from any thread.
class CommandGroups {
 public:
  // A component has at most one group; a second registration replaces the first.
  void add(std::string component, std::shared_ptr<CommandGroup> group);
  // Hands a permitted call of `grant` ("updater.check") to its component's group; false when no
  // group serves it.
  bool serve(WindowFacet& windows, const std::string& caller, const std::string& grant, const nlohmann::json& args,
             CommandReply& reply);
  void release_window(const std::string& label);

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<CommandGroup>, std::less<>> groups_;
};

// The whole path of a page's shell command `grant` from window `caller`, answered once through
// `reply`: refused unless a permission set grants it to that window, then served by the
// component's group or by the shell's own router.
void serve_shell_command(const std::vector<ui::description::PermissionSet>& permissions, CommandGroups& groups,
                         WindowFacet& windows, NotificationFacet& notifications, const AppFacts& app,
                         const std::string& caller, const std::string& grant, nlohmann::json args, CommandReply reply);

}  // namespace platform::shell
