#pragma once
// Loopback ports for tests whose child processes bind them later. Such a port can only be free
// when picked; to keep anyone else from taking it before the child binds it, it lies below the
// system's ephemeral range (so neither another process's bind to port 0 nor an outgoing
// connection is given it), it is picked at random, reserved against the other test processes of
// this user by a lock on a file named after it (held until the process ends), checked free of
// listeners and of closing connections, and never handed out twice in one process.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

namespace testsupport {

inline constexpr int kLowestTestPort = 20000;

inline int ephemeral_port_floor() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(range >> low) || low <= kLowestTestPort + 1000) low = 32768;
  return low;
}

// Whether a listener could bind the port now. With `reuse`, as the kernels bind: connections of
// an earlier holder still closing (TIME_WAIT) do not count. Without, they do, as for a test's own
// socket bound without address reuse.
inline bool loopback_port_free(std::uint16_t port, bool reuse) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return free;
}

// The file whose advisory lock stands for a port among the test processes of this user.
inline std::string port_lock_file(std::uint16_t port) {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string d = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/corvane-test-ports-" +
                    std::to_string(::getuid());
    ::mkdir(d.c_str(), 0700);
    return d;
  }();
  return dir + "/" + std::to_string(port);
}

// Takes the port's reservation: the descriptor whose lock holds it, kHeldByAnother, or
// kNoReservation when none can be made at all (no writable temporary folder), which lets the pick
// stand on the check of the port alone.
inline constexpr int kHeldByAnother = -1;
inline constexpr int kNoReservation = -2;
inline int reserve_across_processes(std::uint16_t port) {
  const int fd = ::open(port_lock_file(port).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return kNoReservation;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return kHeldByAnother;
  }
  return fd;
}

// A fixed port that the program under test binds itself (the client's own proxy port): tests of
// several test processes that need it take turns. The lease waits for the other processes' leases
// on the port, then holds it until destroyed; a port still taken once the lease is held belongs to
// something outside the tests, or to a child of the previous holder that is still letting it go.
class PortLease {
 public:
  explicit PortLease(std::uint16_t port) : port_(port) {
    fd_ = ::open(port_lock_file(port).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;  // no lock to take: the check of the port itself still guards the test
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) break;
    }
  }
  ~PortLease() {
    if (fd_ >= 0) ::close(fd_);  // closing the descriptor ends the lock
  }
  PortLease(const PortLease&) = delete;
  PortLease& operator=(const PortLease&) = delete;

  // Whether the port can be bound, waiting up to `patience` for a process that is letting it go.
  bool free_within(std::chrono::milliseconds patience) const {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!loopback_port_free(port_, /*reuse=*/true)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

 private:
  std::uint16_t port_;
  int fd_ = -1;
};

inline std::uint16_t unused_loopback_port() {
  static std::mutex mutex;
  static std::set<std::uint16_t> handed_out;
  static std::mt19937 generator{std::random_device{}()};
  static const int ceiling = ephemeral_port_floor() - 1;
  std::lock_guard lock(mutex);
  std::uniform_int_distribution<int> pick(kLowestTestPort, ceiling);
  for (;;) {
    const auto port = static_cast<std::uint16_t>(pick(generator));
    if (handed_out.contains(port)) continue;
    const int reservation = reserve_across_processes(port);
    if (reservation == kHeldByAnother) continue;
    // Checked once reserved, so no other test process can have used it in between, and without
    // address reuse: a port where the connections of an earlier holder still close is passed over,
    // since the test may bind it without reuse.
    if (!loopback_port_free(port, /*reuse=*/false)) {
      if (reservation >= 0) ::close(reservation);
      continue;
    }
    handed_out.insert(port);
    return port;  // the reservation's descriptor stays open, and its lock held, for the life of the process
  }
}

}  // namespace testsupport
