// What every implementation of named pipes answers, run against this system's implementation and,
// where it builds, the fake the client's tests use.
#include "platform/named_pipe.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include "base/win32.h"
#else
#include <unistd.h>

#include "platform/fakes/named_pipe_fake.h"
#include "platform/fakes/paths_fake.h"
#include "platform/fakes/temp_dir.h"
#endif

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPipe = "\\\\.\\pipe\\pelk-service-7d41c2e9a05b8f3316ae";
// Long enough for any loaded machine: the waits below end as soon as the other side is there.
constexpr auto kPipePatience = 30s;

std::uint32_t this_process() {
#ifdef _WIN32
  return ::GetCurrentProcessId();
#else
  return static_cast<std::uint32_t>(::getpid());
#endif
}

void send(int fd, const std::string& text) {
  ASSERT_EQ(::write(fd, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
}

std::string receive(int fd, std::size_t size) {
  std::string out;
  char buf[256];
  while (out.size() < size) {
    auto n = ::read(fd, buf, static_cast<unsigned>(std::min(sizeof buf, size - out.size())));
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::uint32_t unknown_server(int) { return 0; }

// This system's pipes, with what they need around them (Linux: a runtime directory).
class SystemPipes {
 public:
  std::unique_ptr<NamedPipes> make(PeerPidReader reader = &peer_pid) {
#ifdef _WIN32
    return make_windows_named_pipes(reader);
#else
    return make_unix_named_pipes(paths_, reader);
#endif
  }

 private:
#ifndef _WIN32
  TempDir dir_;
  FakePaths paths_{dir_.path()};
#endif
};

// One implementation as the client sees it: a pipe is served, a client connects, the server's
// end of the connection is at hand.
class PipeHarness {
 public:
  virtual ~PipeHarness() = default;
  virtual NamedPipes& client() = 0;
  // A client whose reading of the server's process answers "unknown".
  virtual NamedPipes& blind_client() = 0;
  virtual bool serve(const std::string& name) = 0;
  virtual void stop(const std::string& name) = 0;
  virtual std::uint32_t server_pid() = 0;
  virtual base::UniqueFd server_end() = 0;
};

class SystemHarness final : public PipeHarness {
 public:
  NamedPipes& client() override { return *client_; }
  NamedPipes& blind_client() override { return *blind_; }
  bool serve(const std::string& name) override {
    auto server = client_->listen(name);
    if (!server) return false;
    server_ = std::move(*server);
    return true;
  }
  void stop(const std::string&) override { server_.reset(); }
  std::uint32_t server_pid() override { return this_process(); }
  base::UniqueFd server_end() override {
    auto accepted = server_->accept(kPipePatience);
    if (!accepted || !accepted->has_value()) return {};
    return std::move(**accepted);
  }

 private:
  SystemPipes system_;
  std::unique_ptr<NamedPipes> client_ = system_.make();
  std::unique_ptr<NamedPipes> blind_ = system_.make(&unknown_server);
  std::unique_ptr<PipeServer> server_;
};

#ifndef _WIN32
class FakeHarness final : public PipeHarness {
 public:
  NamedPipes& client() override { return fake_; }
  NamedPipes& blind_client() override { return blind_; }
  bool serve(const std::string& name) override {
    fake_.serve(name, kPid);
    blind_.serve(name, 0);
    return true;
  }
  void stop(const std::string& name) override {
    fake_.stop(name);
    blind_.stop(name);
  }
  std::uint32_t server_pid() override { return kPid; }
  base::UniqueFd server_end() override {
    if (fake_.accepted.empty()) return {};
    base::UniqueFd fd = std::move(fake_.accepted.front());
    fake_.accepted.pop_front();
    return fd;
  }

 private:
  static constexpr std::uint32_t kPid = 4242;
  FakeNamedPipes fake_;
  FakeNamedPipes blind_;
};
#endif

struct Implementation {
  const char* name;
  std::function<std::unique_ptr<PipeHarness>()> make;
};

class NamedPipeContract : public ::testing::TestWithParam<Implementation> {
 protected:
  std::unique_ptr<PipeHarness> pipes_ = GetParam().make();
};

TEST_P(NamedPipeContract, ClientLearnsTheServerProcessAndTalksBothWays) {
  auto none = pipes_->client().connect(kPipe, 100ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, win::kFileNotFound);

  ASSERT_TRUE(pipes_->serve(kPipe));
  auto conn = pipes_->client().connect(kPipe, kPipePatience);
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ(conn->server_pid, pipes_->server_pid());
  base::UniqueFd server = pipes_->server_end();
  ASSERT_TRUE(server);
  const std::string request = "GET /magic HTTP/1.1\r\n\r\n";
  send(conn->fd.get(), request);
  EXPECT_EQ(receive(server.get(), request.size()), request);
  send(server.get(), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(receive(conn->fd.get(), 17), "HTTP/1.1 200 OK\r\n");

  // A Windows pipe's name lives while any of its server's instances is open, so the server ends
  // with its connections.
  server.reset();
  conn->fd.reset();
  pipes_->stop(kPipe);
  auto gone = pipes_->client().connect(kPipe, 100ms);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, win::kFileNotFound);
}

TEST_P(NamedPipeContract, UnknownServerProcessIsRefused) {
  ASSERT_TRUE(pipes_->serve(kPipe));
  auto refused = pipes_->blind_client().connect(kPipe, kPipePatience);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, win::kAccessDenied);
  EXPECT_EQ(refused.error().message, "The pipe server's process is unknown.");
}

const Implementation kImplementations[] = {
    {"system", [] { return std::unique_ptr<PipeHarness>(std::make_unique<SystemHarness>()); }},
#ifndef _WIN32
    {"fake", [] { return std::unique_ptr<PipeHarness>(std::make_unique<FakeHarness>()); }},
#endif
};

std::string implementation_name(const ::testing::TestParamInfo<Implementation>& param) { return param.param.name; }

INSTANTIATE_TEST_SUITE_P(Implementations, NamedPipeContract, ::testing::ValuesIn(kImplementations),
                         implementation_name);

// What only a real server does: hold its name against a second one, wait for clients within the
// time given, and serve one client after another.
TEST(NamedPipeServerTest, ASecondServerOfALiveNameIsRefused) {
#ifdef _WIN32
  if (base::win::running_under_wine()) {
    GTEST_SKIP() << "Wine: CreateNamedPipeW: FILE_FLAG_FIRST_PIPE_INSTANCE is ignored, a second server gets an "
                    "instance of the live pipe";
  }
#endif
  SystemPipes system;
  auto pipes = system.make();
  auto server = pipes->listen(kPipe);
  ASSERT_TRUE(server) << server.error().text();
  auto second = pipes->listen(kPipe);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, win::kAccessDenied);
  // The first server still serves.
  auto conn = pipes->connect(kPipe, kPipePatience);
  ASSERT_TRUE(conn) << conn.error().text();
}

TEST(NamedPipeServerTest, WaitsForClientsAndServesThemInTurn) {
  EXPECT_EQ(peer_pid(-1), 0u);
  SystemPipes system;
  auto pipes = system.make();
  auto server = pipes->listen(kPipe);
  ASSERT_TRUE(server) << server.error().text();
  auto idle = (*server)->accept(50ms);
  ASSERT_TRUE(idle) << idle.error().text();
  EXPECT_FALSE(idle->has_value());

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto conn = pipes->connect(kPipe, kPipePatience);
    ASSERT_TRUE(conn) << conn.error().text();
    auto accepted = (*server)->accept(kPipePatience);
    ASSERT_TRUE(accepted && accepted->has_value());
    const std::string word = "client " + std::to_string(i);
    send(conn->fd.get(), word);
    EXPECT_EQ(receive((*accepted)->get(), word.size()), word);
  }
}

}  // namespace
}  // namespace platform
