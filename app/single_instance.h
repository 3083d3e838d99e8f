#pragma once
// One client per user: the first instance holds a lock file and listens on a Unix socket beside
// it; a later instance finds the lock taken, asks the first over the socket to bring its window
// forward, and exits. Both live in the per-user runtime directory, which must be the user's own
// and closed to others; the first instance also checks that a caller runs as the same user.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "app/constants.h"
#include "base/result.h"

namespace app {

// This process handed over to the running instance and should end with code 0.
struct HandedOver {};

class InstanceListener {
 public:
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  friend base::Result<std::variant<std::unique_ptr<InstanceListener>, HandedOver>>
  claim_single_instance(const std::filesystem::path&, const std::string&, std::function<void()>,
                        std::chrono::milliseconds);
  InstanceListener() = default;
  void serve();

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  std::function<void()> on_second_instance_;
  std::chrono::milliseconds handover_limit_{};
  std::thread thread_;
};

// Claims the single instance `name` in `dir`. The first claimant gets a listener that calls
// `on_second_instance` (on the listener's thread) each time a later instance hands over; a later
// claimant hands over and gets HandedOver, or an error when the first does not answer.
// `handover_limit` bounds a hand-over on either side.
base::Result<std::variant<std::unique_ptr<InstanceListener>, HandedOver>> claim_single_instance(
    const std::filesystem::path& dir, const std::string& name, std::function<void()> on_second_instance,
    std::chrono::milliseconds handover_limit = kHandoverTimeout);

}  // namespace app
