#pragma once
// Loopback ports for tests whose child processes bind them later. Such a port can only be free
// when picked; to keep anyone else from taking it before the child binds it, it lies below the
// system's ephemeral range (so neither another process's bind to port 0 nor an outgoing
// connection is given it), it is picked at random, checked free, never handed out twice in one
// process, and reserved against the other test processes of this user by a lock on a file named
// after it, held until the process ends.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>

namespace testsupport {

inline constexpr int kLowestTestPort = 20000;

inline int ephemeral_port_floor() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(range >> low) || low <= kLowestTestPort + 1000) low = 32768;
  return low;
}

inline bool loopback_port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // as the kernels bind
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return free;
}

// Takes the port's reservation; false when another process holds it. A reservation that cannot
// be made at all (no writable temporary folder) reserves nothing and lets the pick stand.
inline bool reserve_across_processes(std::uint16_t port) {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string d = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/corvane-test-ports-" +
                    std::to_string(::getuid());
    ::mkdir(d.c_str(), 0700);
    return d;
  }();
  const int fd = ::open((dir + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open, and the lock held, for the life of the process
}

inline std::uint16_t unused_loopback_port() {
  static std::mutex mutex;
  static std::set<std::uint16_t> handed_out;
  static std::mt19937 generator{std::random_device{}()};
  static const int ceiling = ephemeral_port_floor() - 1;
  std::lock_guard lock(mutex);
  std::uniform_int_distribution<int> pick(kLowestTestPort, ceiling);
  for (;;) {
    const auto port = static_cast<std::uint16_t>(pick(generator));
    if (handed_out.contains(port) || !loopback_port_free(port)) continue;
    if (!reserve_across_processes(port)) continue;
    handed_out.insert(port);
    return port;
  }
}

}  // namespace testsupport
