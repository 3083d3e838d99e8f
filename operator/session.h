#pragma once
// The sign-in of this process: the session token, the flag the operator's forced sign-out sets,
// and a copy of the token for readers that must not wait behind a sign-in in progress. One per
// process, created with the application's state objects and handed by reference to the account
// side (`AccountActions`, `NativeLines`, `RequestPipeline`).
#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/result.h"

namespace op {

using TokenSlot = std::optional<std::string>;

inline constexpr std::string_view kDeviceOffline = "设备已下线，请重新登录";
inline constexpr std::string_view kSignInFirst = "请先登录";

// Refuses while the device was signed out, or without a token.
inline base::Status require_session(bool device_revoked, const TokenSlot& token) {
  if (device_revoked) return base::fail(std::string(kDeviceOffline));
  if (!token) return base::fail(std::string(kSignInFirst));
  return {};
}

class Session {
 public:
  // The account lock, held around every change of the sign-in and around each request that may
  // renew or drop the token. When the hold ends, `snapshot()` readers see the token as it was
  // left; the copy is made before the account lock is released, so a reader never sees an older
  // token than the next holder finds.
  class Hold {
   public:
    explicit Hold(Session& session) : session_(session), lock_(session.lock_) {}
    ~Hold() { session_.publish(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    TokenSlot& token() { return session_.token_; }

   private:
    Session& session_;
    std::unique_lock<std::mutex> lock_;
  };

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Waits for the account lock.
  [[nodiscard]] Hold hold() { return Hold(*this); }

  // A copy of the token without waiting for the account lock.
  TokenSlot snapshot() const {
    std::shared_lock lock(snapshot_lock_);
    return snapshot_;
  }

  // Set when the operator signed this device out; cleared by the next sign-in.
  std::atomic<bool>& revoked() { return revoked_; }
  bool is_revoked() const { return revoked_.load(); }

  // "设备已下线，请重新登录" after a forced sign-out, "请先登录" without a token.
  base::Status require() const { return require_session(is_revoked(), snapshot()); }

 private:
  void publish() {
    std::unique_lock lock(snapshot_lock_);
    snapshot_ = token_;
  }

  std::mutex lock_;
  TokenSlot token_;  // guarded by lock_
  mutable std::shared_mutex snapshot_lock_;
  TokenSlot snapshot_;  // guarded by snapshot_lock_
  std::atomic<bool> revoked_{false};
};

}  // namespace op
