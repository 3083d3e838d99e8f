#pragma once
// One program instance per user: the first instance holds a lock file and listens on a local
// socket beside it; a later instance finds the lock taken, sends the first the protocol's request
// over the socket, waits for its acknowledgement and exits. Both live in a per-user directory,
// which must be the user's own and closed to others; the first instance also checks that a caller
// runs as the same user.
//
// On Windows the lock is a named mutex in the session's namespace and the socket a named pipe that
// only the user may open and no other machine may reach; both are named after `name` and a digest
// of the directory, so claims in different directories stay apart as their files do on Linux.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "base/result.h"

namespace platform {

// This process handed over to the running instance and should end.
struct HandedOver {};

// What the instances say to each other.
struct InstanceProtocol {
  std::string_view request;  // sent by a later instance
  std::string_view ack;      // the first instance's answer once it acted on the request
  std::chrono::milliseconds retry_interval;  // between attempts while the first is not listening yet
};

class InstanceListener {
 public:
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  const std::filesystem::path& socket_path() const { return socket_path_; }

  // Removes the socket's file now, as the listener's end does, for a process that ends without
  // running its destructors; later instances then no longer reach this one. Waits for nothing.
  // (A Windows pipe is no file: it goes with the process.)
  void remove_socket_file();

 private:
  friend base::Result<std::variant<std::unique_ptr<InstanceListener>, HandedOver>>
  claim_single_instance(const std::filesystem::path&, const std::string&, const InstanceProtocol&,
                        std::function<void()>, std::chrono::milliseconds);
  InstanceListener() = default;
  void serve();

#ifdef _WIN32
  // HANDLEs, kept as void* so the header needs no <windows.h>.
  void* mutex_ = nullptr;
  void* pipe_ = nullptr;
  void* stop_event_ = nullptr;
#else
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
#endif
  std::filesystem::path socket_path_;
  std::atomic<bool> socket_removed_{false};
  InstanceProtocol protocol_{};
  std::function<void()> on_second_instance_;
  std::chrono::milliseconds handover_limit_{};
  std::thread thread_;
};

// Claims the single instance `name` in `dir`. The first claimant gets a listener that calls
// `on_second_instance` (on the listener's thread) each time a later instance hands over; a later
// claimant hands over and gets HandedOver, or an error when the first does not answer.
// `handover_limit` bounds a hand-over on either side.
base::Result<std::variant<std::unique_ptr<InstanceListener>, HandedOver>> claim_single_instance(
    const std::filesystem::path& dir, const std::string& name, const InstanceProtocol& protocol,
    std::function<void()> on_second_instance, std::chrono::milliseconds handover_limit);

}  // namespace platform
