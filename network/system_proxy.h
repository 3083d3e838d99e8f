#pragma once
// Taking the current user's proxy over (pointing it at the local kernel) and giving it back, so
// that a crash, a foreign program or a half-finished step never loses the user's own settings.
//
// A takeover writes the recovery record first, then the client's target, then turns the guard
// on. A restore writes the recorded settings back only while the proxy still shows what the
// client installed; what another program installed meanwhile is left alone.
//
// Everything here is blocking. Lock order: the engine state, then ProxyRuntime.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/state_objects.h"
#include "base/result.h"
#include "network/proxy_settings.h"
#include "network/recovery_journal.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace network {

// What the takeover needs to know of the kernel engine.
class KernelView {
 public:
  virtual ~KernelView() = default;
  // Whether the background service hosts a kernel session; looked up before the engine lock.
  virtual bool hosted_session() = 0;
  // The engine state lock, always taken before ProxyRuntime.
  virtual std::unique_lock<std::mutex> lock_engine_state() = 0;
  // Whether the engine state holds a local kernel child that has not exited. The caller holds
  // the engine state lock.
  virtual bool local_kernel_running() = 0;
  // Whether the local proxy port accepts a connection within kProxyPortReadyTimeout.
  virtual bool proxy_port_ready() = 0;
};

struct SystemProxyStatus {
  bool active = false;    // a record exists and the registry shows the client's proxy
  bool recovery = false;  // a record exists
  std::string service = "current-user";
  bool conflict = false;  // a record exists and is pending, or the registry is neither side of it
  bool guard_enabled = false;
  bool operator==(const SystemProxyStatus&) const = default;
};

// {"active","recovery","service","conflict","guardEnabled"} in that order.
nlohmann::ordered_json system_proxy_status_json(const SystemProxyStatus& status);

enum class TakeoverVerdict { kKeep, kReplace };
// Whether an existing record already describes this takeover (keep), is stale (replace), or
// must not be overwritten (an error text).
base::Result<TakeoverVerdict> check_takeover_journal(const Snapshot& current, const Journal& journal);

class SystemProxy {
 public:
  SystemProxy(platform::RegistryStore& registry, const platform::Paths& paths, network::ProxyRuntime& proxy_runtime,
              proxy_guard::Shared& guard, KernelView& kernel)
      : registry_(registry), journal_(paths), proxy_runtime_(proxy_runtime), guard_(guard), kernel_(kernel) {}

  // The blocking body of `system_proxy_set`: a guarded re-apply while the guard is active, a
  // fresh takeover, or a restore for `enabled` false.
  base::Status set(std::string_view service, bool enabled);
  // The status report, read under ProxyRuntime.
  base::Result<SystemProxyStatus> status();
  // Gives the proxy back when the kernel stops: guard off, then a restore under ProxyRuntime.
  base::Status release();
  // The user drops the record without touching the registry (refused while the proxy still
  // points at this client).
  base::Status drop_record();

  // The guarded re-apply for record `journal`, current state `current` and guard generation
  // `generation`; stops with success as soon as the guard moved on. The caller holds the locks.
  base::Status apply_takeover(const Journal& journal, const Snapshot& current, std::uint64_t generation);
  // Writes `current` back and commits `journal` again after a failed re-apply; answers `error`
  // (or a text saying what could not be undone). The caller holds the locks.
  base::Status rollback_takeover(const Snapshot& current, const Journal& journal, const Journal& pending,
                                 const std::string& error, std::uint64_t generation);
  // Restores from the record. The caller holds ProxyRuntime.
  base::Status restore();

  JournalStore& journal() { return journal_; }
  platform::RegistryStore& registry() { return registry_; }

 private:
  base::Status guarded_reapply();
  base::Status fresh_takeover();
  bool current(std::uint64_t generation);
  bool kernel_running(bool hosted);

  platform::RegistryStore& registry_;
  JournalStore journal_;
  network::ProxyRuntime& proxy_runtime_;
  proxy_guard::Shared& guard_;
  KernelView& kernel_;
};

}  // namespace network
