#include "platform/named_pipe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "platform/fakes/paths_fake.h"
#include "platform/fakes/temp_dir.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}
constexpr const char* kUnixPipe = "\\\\.\\pipe\\pelk-service-7d41c2e9a05b8f3316ae";

TEST(UnixNamedPipeTest, SocketPathsComeOnlyFromWellFormedNames) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {kUnixPipe, true},
      {"\\\\.\\pipe\\", false},
      {"pelk-service", false},
      {"\\\\server\\pipe\\x", false},
      {"\\\\.\\pipe\\..", false},
      {"\\\\.\\pipe\\a/b", false},
      {"\\\\.\\pipe\\a\\b", false},
      {std::string("\\\\.\\pipe\\a\0b", 12), false},
      {"\\\\.\\pipe\\" + std::string(200, 'x'), false},
  };
  for (const auto& c : cases) {
    auto p = pipe_socket_path("/run/x", c.name);
    EXPECT_EQ(p.has_value(), c.ok) << c.name;
    if (!p) {
      EXPECT_EQ(p.error().code, win::kInvalidParameter);
    }
  }
  EXPECT_EQ(pipe_socket_path("/run/x", kUnixPipe).value(), "/run/x/pipe/pelk-service-7d41c2e9a05b8f3316ae");
}

TEST(UnixNamedPipeTest, ServerInAnotherProcessIsIdentifiedByItsPid) {
  base::ignore_sigpipe();
  TempDir dir;
  FakePaths paths(dir.path());
  ASSERT_TRUE(paths.runtime_dir());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child allocates before it is done, which is safe only when no other thread can hold the
  // allocator's lock at the fork.
  ASSERT_EQ(thread_count(), 1) << "the test process must be single-threaded when it forks";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto server = make_unix_named_pipes(paths)->listen(kUnixPipe);
    char ok = server ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    if (server) (void)(*server)->accept(5s);
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, '1');
  auto conn = make_unix_named_pipes(paths)->connect(kUnixPipe, 1s);
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ(conn->server_pid, static_cast<std::uint32_t>(child));
  EXPECT_NE(conn->server_pid, static_cast<std::uint32_t>(::getpid()));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
}

TEST(UnixNamedPipeTest, StaleSocketOfAnEndedServerIsReplaced) {
  TempDir dir;
  FakePaths paths(dir.path());
  auto path = pipe_socket_path(paths.runtime_dir().value(), kUnixPipe).value();
  std::filesystem::create_directories(path.parent_path());
  {
    // A socket bound and closed leaves its file behind, as a crashed server would.
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  auto pipes = make_unix_named_pipes(paths);
  EXPECT_EQ(pipes->connect(kUnixPipe, 100ms).error().code, win::kFileNotFound);
  EXPECT_TRUE(pipes->listen(kUnixPipe));
}

}  // namespace
}  // namespace platform
