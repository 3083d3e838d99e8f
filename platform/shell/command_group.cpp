/*
 * Routes a page's shell command: the permission check comes first, then the group registered under
 * the text before the grant's first dot, then the page router as the fallback. A group that
 * streams messages turns a numeric argument into a WindowChannel, which sends them as window
 * events. The mutex guards just the map; groups are called after it is released, through shared
 * pointers that keep a group alive even if add() replaces it meanwhile.
 */
#include "platform/shell/command_group.h"

#include <fmt/format.h>

#include "base/json.h"

namespace platform::shell {

base::Status WindowChannel::send(std::string_view json_text) {
  return windows_.emit_to(label_, kChannelEvent, {{"id", id_}, {"message", std::string(json_text)}});
}

base::Result<std::shared_ptr<WindowChannel>> GroupCall::channel(const char* key) const {
  const auto it = args.find(key);
  if (it == args.end()) {
    return base::fail(base::json::invalid_args(key, command, fmt::format("command {} missing required key {}", command, key)));
  }
  auto id = base::json::read<std::uint32_t>(*it);
  if (!id) return base::fail(base::json::invalid_args(key, command, id.error().text));
  // The channel stores a reference to the window facet, so a group that keeps the channel must not
  // use it after the facet is gone.
  return std::make_shared<WindowChannel>(windows, window, *id);
}

void CommandGroups::add(std::string component, std::shared_ptr<CommandGroup> group) {
  std::lock_guard lock(lock_);
  groups_.insert_or_assign(std::move(component), std::move(group));
}

bool CommandGroups::serve(WindowFacet& windows, const std::string& caller, const std::string& grant,
                          const nlohmann::json& args, CommandReply& reply) {
  // "updater.check" splits into component "updater" and command "check"; further dots stay in the
  // command. The early false returns leave the reply untouched, so the caller can still answer
  // through it.
  const auto dot = grant.find('.');
  if (dot == std::string::npos) return false;
  std::shared_ptr<CommandGroup> group;
  {
    std::lock_guard lock(lock_);
    const auto it = groups_.find(std::string_view(grant).substr(0, dot));
    if (it == groups_.end()) return false;
    group = it->second;
  }
  return group->serve(GroupCall{windows, caller, grant.substr(dot + 1), args}, reply);
}

void CommandGroups::release_window(const std::string& label) {
  std::vector<std::shared_ptr<CommandGroup>> groups;
  {
    std::lock_guard lock(lock_);
    for (const auto& [component, group] : groups_) groups.push_back(group);
  }
  // Outside the lock: a group may be answering one of its calls meanwhile.
  for (const auto& group : groups) group->release_window(label);
}

void serve_shell_command(const std::vector<ui::description::PermissionSet>& permissions, CommandGroups& groups,
                         WindowFacet& windows, NotificationFacet& notifications, const AppFacts& app,
                         const std::string& caller, const std::string& grant, nlohmann::json args, CommandReply reply) {
  if (auto allowed = ui::description::check_shell_command(permissions, caller, true, grant); !allowed) {
    return reply(std::unexpected(allowed.error()));
  }
  // The group gets its own copy of the arguments, so they are still intact for the router when
  // this returns false.
  if (groups.serve(windows, caller, grant, args, reply)) return;
  reply(route_page_command(windows, notifications, app, caller, grant, args));
}

}  // namespace platform::shell
