#include "app/dispatcher.h"

#include <memory>
#include <stdexcept>

#include <fmt/format.h>

namespace app {

std::string not_available_text(std::string_view name) {
  return fmt::format("command `{}` is not available in this build", name);
}

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

Reply::~Reply() {
  if (fn_) {
    try {
      fn_(base::fail(fmt::format("command `{}` ended without an answer", name_)));
    } catch (...) {
    }
  }
}

void Reply::settle(CommandResult result) {
  if (!fn_) return;
  auto fn = std::exchange(fn_, nullptr);
  fn(std::move(result));
}

Dispatcher::Dispatcher(platform::shell::Shell& shell, base::Runtime& runtime)
    : shell_(shell), runtime_(runtime) {
  for (const auto& spec : command_table()) entries_.emplace(spec.name, Entry{});
}

const Dispatcher::Entry& Dispatcher::entry(std::string_view name) const { return entries_.at(name); }

Dispatcher::Entry& Dispatcher::entry_for_update(std::string_view name, CommandKind kind) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) throw std::logic_error(fmt::format("no command {}", name));
  if (spec->kind != kind) throw std::logic_error(fmt::format("command {} has the other kind", name));
  return entries_.at(spec->name);
}

void Dispatcher::set_sync_body(std::string_view name, SyncBody body, const RowReaders& readers) {
  std::unique_lock lock(mutex_);
  auto& e = entry_for_update(name, CommandKind::kSync);
  e.sync = std::move(body);
  e.readers = readers;
  e.placeholder = false;
}

void Dispatcher::set_async_body(std::string_view name, AsyncBody body, const RowReaders& readers) {
  std::unique_lock lock(mutex_);
  auto& e = entry_for_update(name, CommandKind::kAsync);
  e.async = std::move(body);
  e.readers = readers;
  e.placeholder = false;
}

std::vector<std::string_view> Dispatcher::placeholders() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string_view> out;
  for (const auto& spec : command_table()) {
    if (entry(spec.name).placeholder) out.push_back(spec.name);
  }
  return out;
}

bool Dispatcher::dispatch_command(Invocation invocation) {
  const CommandSpec* spec = find_command(invocation.name);
  if (spec == nullptr) return false;
  Reply reply(std::string(spec->name), std::move(invocation.reply));

  if (spec->kind == CommandKind::kSync) {
    // Moved into a shared holder: run_on_ui takes a copyable job.
    auto job = std::make_shared<std::pair<Invocation, Reply>>(std::move(invocation), std::move(reply));
    shell_.run_on_ui([this, spec, job] {
      auto& [inv, rep] = *job;
      CommandResult result;
      try {
        std::shared_lock lock(mutex_);
        const Entry& e = entry(spec->name);
        if (e.placeholder) {
          result = base::fail(not_available_text(spec->name));
        } else if (auto call = read_arguments(*spec, inv.body, std::move(inv.window), e.readers); !call) {
          result = std::unexpected(std::move(call).error());
        } else {
          SyncBody body = e.sync;
          lock.unlock();
          result = body(std::move(*call));
        }
      } catch (...) {
        result = base::fail(kCommandInternalErrorText);
      }
      rep.settle(std::move(result));
    });
    return true;
  }

  runtime_.spawn([](Dispatcher* self, const CommandSpec* s, Invocation inv, Reply rep) -> base::Task<void> {
    CommandResult result;
    try {
      std::optional<CommandCall> call;
      AsyncBody body;
      {
        std::shared_lock lock(self->mutex_);
        const Entry& e = self->entry(s->name);
        if (e.placeholder) {
          result = base::fail(not_available_text(s->name));
        } else if (auto read = read_arguments(*s, inv.body, std::move(inv.window), e.readers); !read) {
          result = std::unexpected(std::move(read).error());
        } else {
          call.emplace(std::move(*read));
          body = e.async;
        }
      }
      if (call) {
        // Named, not awaited as a temporary: g++ 12 destroys a temporary awaited in a co_await
        // expression twice.
        base::Task<CommandResult> task = body(std::move(*call));
        result = co_await std::move(task);
      }
    } catch (...) {
      result = base::fail(kCommandInternalErrorText);
    }
    rep.settle(std::move(result));
  }(this, spec, std::move(invocation), std::move(reply)));
  return true;
}

void Dispatcher::dispatch(std::string name, nlohmann::json args, ReplyFn reply, std::string window) {
  // Kept aside: dispatch_command leaves an unknown name's reply to us.
  auto shared_reply = std::make_shared<ReplyFn>(std::move(reply));
  Invocation inv{name, std::move(args), std::move(window),
                 [shared_reply](CommandResult r) { (*shared_reply)(std::move(r)); }};
  if (!dispatch_command(std::move(inv))) (*shared_reply)(base::fail(not_found_text(name)));
}

}  // namespace app
