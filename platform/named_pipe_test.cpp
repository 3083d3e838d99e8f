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
#include "platform/fakes/named_pipe_fake.h"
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
constexpr const char* kPipe = "\\\\.\\pipe\\pelk-service-7d41c2e9a05b8f3316ae";

TEST(NamedPipeTest, SocketPathsComeOnlyFromWellFormedNames) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {kPipe, true},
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
  EXPECT_EQ(pipe_socket_path("/run/x", kPipe).value(), "/run/x/pipe/pelk-service-7d41c2e9a05b8f3316ae");
}

TEST(NamedPipeTest, ClientLearnsTheServerProcessAndTalksToIt) {
  TempDir dir;
  FakePaths paths(dir.path());
  auto pipes = make_unix_named_pipes(paths);

  auto none = pipes->connect(kPipe, 100ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, win::kFileNotFound);

  auto server = pipes->listen(kPipe);
  ASSERT_TRUE(server) << server.error().text();
  auto second = pipes->listen(kPipe);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, win::kAccessDenied);
  // Drain the probe the refused listen made.
  (void)(*server)->accept(100ms);

  auto conn = pipes->connect(kPipe, 1s);
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ(conn->server_pid, static_cast<std::uint32_t>(::getpid()));
  auto accepted = (*server)->accept(1s);
  ASSERT_TRUE(accepted && accepted->has_value());
  ASSERT_TRUE(base::write_all(conn->fd.get(), "GET /magic HTTP/1.1\r\n\r\n"));
  char buf[64] = {};
  ASSERT_GT(::read((*accepted)->get(), buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf).substr(0, 10), "GET /magic");

  auto idle = (*server)->accept(50ms);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->has_value());
  server->reset();
  EXPECT_EQ(pipes->connect(kPipe, 100ms).error().code, win::kFileNotFound);
}

TEST(NamedPipeTest, ServerInAnotherProcessIsIdentifiedByItsPid) {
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
    auto server = make_unix_named_pipes(paths)->listen(kPipe);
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
  auto conn = make_unix_named_pipes(paths)->connect(kPipe, 1s);
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ(conn->server_pid, static_cast<std::uint32_t>(child));
  EXPECT_NE(conn->server_pid, static_cast<std::uint32_t>(::getpid()));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
}

TEST(NamedPipeTest, StaleSocketOfAnEndedServerIsReplaced) {
  TempDir dir;
  FakePaths paths(dir.path());
  auto path = pipe_socket_path(paths.runtime_dir().value(), kPipe).value();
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
  EXPECT_EQ(pipes->connect(kPipe, 100ms).error().code, win::kFileNotFound);
  EXPECT_TRUE(pipes->listen(kPipe));
}

TEST(NamedPipeTest, UnknownServerProcessIsRefused) {
  EXPECT_EQ(peer_pid(-1), 0u);
  TempDir dir;
  FakePaths paths(dir.path());
  auto server = make_unix_named_pipes(paths)->listen(kPipe);
  ASSERT_TRUE(server);
  auto blind = make_unix_named_pipes(paths, [](int) -> std::uint32_t { return 0; });
  auto refused_real = blind->connect(kPipe, 1s);
  ASSERT_FALSE(refused_real);
  EXPECT_EQ(refused_real.error().code, win::kAccessDenied);
  EXPECT_EQ(refused_real.error().message, "The pipe server's process is unknown.");


  FakeNamedPipes fake;
  fake.serve(kPipe, 0);
  auto refused = fake.connect(kPipe, 1s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, win::kAccessDenied);
  fake.serve(kPipe, 99);
  auto conn = fake.connect(kPipe, 1s);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->server_pid, 99u);
  ASSERT_TRUE(base::write_all(conn->fd.get(), "x"));
  char c = 0;
  EXPECT_EQ(::read(fake.accepted.front().get(), &c, 1), 1);
}

}  // namespace
}  // namespace platform
