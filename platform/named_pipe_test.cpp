// What every implementation of named pipes answers, run against this system's implementation and,
// where it builds, the fake the client's tests use.
#include "platform/named_pipe.h"

#ifdef _WIN32
#include <windows.h>

#include "base/win32.h"
#else
#include <unistd.h>

#include "platform/fakes/named_pipe_fake.h"
#include "platform/fakes/paths_fake.h"
#include "platform/fakes/temp_dir.h"
#endif

#include <functional>
#include <span>
#include <string>
#include <thread>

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

PipeStream::Deadline patience() { return std::chrono::steady_clock::now() + kPipePatience; }

void send(PipeStream& stream, const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    auto n = stream.write_some(rest, patience());
    ASSERT_TRUE(n) << n.error().text();
    rest.remove_prefix(*n);
  }
}

// Up to `size` bytes, fewer when the other end closes first.
std::string receive(PipeStream& stream, std::size_t size) {
  std::string out;
  char buf[4096];
  while (out.size() < size) {
    auto n = stream.read_some(std::span(buf, std::min(sizeof buf, size - out.size())), patience());
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

std::uint32_t unknown_server(NativePipe) { return 0; }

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
  // The server's end of the oldest connection not taken yet.
  virtual std::unique_ptr<PipeStream> server_end() = 0;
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
  std::unique_ptr<PipeStream> server_end() override {
    auto accepted = server_->accept(kPipePatience);
    if (!accepted) return nullptr;
    return std::move(*accepted);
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
  std::unique_ptr<PipeStream> server_end() override {
    if (fake_.accepted.empty()) return nullptr;
    std::unique_ptr<PipeStream> end = std::move(fake_.accepted.front());
    fake_.accepted.pop_front();
    return end;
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
  std::unique_ptr<PipeStream> server = pipes_->server_end();
  ASSERT_TRUE(server);
  const std::string request = "GET /magic HTTP/1.1\r\n\r\n";
  send(*conn->stream, request);
  EXPECT_EQ(receive(*server, request.size()), request);
  send(*server, "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(receive(*conn->stream, 17), "HTTP/1.1 200 OK\r\n");

  // A Windows pipe's name lives while any of its server's instances is open, so the server ends
  // with its connections.
  server.reset();
  conn->stream.reset();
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

// A connection both ends of which are at hand.
struct Connected {
  std::unique_ptr<PipeStream> client;
  std::unique_ptr<PipeStream> server;
};

::testing::AssertionResult connect_both(PipeHarness& pipes, Connected& out) {
  if (!pipes.serve(kPipe)) return ::testing::AssertionFailure() << "cannot serve the pipe";
  auto conn = pipes.client().connect(kPipe, kPipePatience);
  if (!conn) return ::testing::AssertionFailure() << conn.error().text();
  out.client = std::move(conn->stream);
  out.server = pipes.server_end();
  if (!out.server) return ::testing::AssertionFailure() << "the server took no connection";
  return ::testing::AssertionSuccess();
}

TEST_P(NamedPipeContract, AReadWaitsUntilItsDeadlineAndTheStreamStaysUsable) {
  Connected c;
  ASSERT_TRUE(connect_both(*pipes_, c));
  EXPECT_FALSE(c.client->readable());
  char buf[16];
  const auto started = std::chrono::steady_clock::now();
  auto none = c.client->read_some(buf, started + 100ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, win::kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);

  send(*c.server, "late");
  EXPECT_EQ(receive(*c.client, 4), "late");
  send(*c.client, "back");
  EXPECT_EQ(receive(*c.server, 4), "back");
}

// What a write gives back is exactly what reaches the other end, also when the reader does not
// read and the write ends at its deadline.
TEST_P(NamedPipeContract, AWriteTheReaderDoesNotTakeEndsAtItsDeadline) {
  Connected c;
  ASSERT_TRUE(connect_both(*pipes_, c));
  const std::string block(1 << 20, 'w');
  const auto deadline = std::chrono::steady_clock::now() + 200ms;
  std::size_t written = 0;
  SysResult<std::size_t> n;
  while ((n = c.client->write_some(block, deadline))) {
    ASSERT_GT(*n, 0u);
    written += *n;
    ASSERT_LT(written, 64u << 20) << "a pipe nobody reads took it all";
  }
  EXPECT_EQ(n.error().code, win::kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  EXPECT_EQ(receive(*c.server, written), std::string(written, 'w'));
  EXPECT_FALSE(c.server->readable());
}

TEST_P(NamedPipeContract, TheOtherEndsCloseEndsReadsAfterWhatItWroteAndFailsWrites) {
  Connected c;
  ASSERT_TRUE(connect_both(*pipes_, c));
  send(*c.server, "bye");
  c.server.reset();
  EXPECT_TRUE(c.client->readable());
  EXPECT_EQ(receive(*c.client, 16), "bye");
  char buf[4];
  auto end = c.client->read_some(buf, patience());
  ASSERT_TRUE(end) << end.error().text();
  EXPECT_EQ(*end, 0u);
  EXPECT_TRUE(c.client->readable());
  auto write = c.client->write_some(std::string_view("x"), patience());
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().code == win::kBrokenPipe || write.error().code == win::kNoData) << write.error().text();
}

// A cancel from another thread ends a read that waits (or one about to), and fails whatever comes
// later at once, however far off its deadline.
TEST_P(NamedPipeContract, CancelEndsAWaitingReadAndFailsEveryLaterTransfer) {
  Connected c;
  ASSERT_TRUE(connect_both(*pipes_, c));
  const auto started = std::chrono::steady_clock::now();
  SysResult<std::size_t> read = 0;
  std::thread reader([&] {
    char buf[16];
    read = c.client->read_some(buf, patience());
  });
  c.client->cancel();
  reader.join();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, win::kOperationAborted);
  char buf[4];
  EXPECT_EQ(c.client->read_some(buf, patience()).error().code, win::kOperationAborted);
  EXPECT_EQ(c.client->write_some(std::string_view("x"), patience()).error().code, win::kOperationAborted);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kPipePatience);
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
#ifdef _WIN32
  EXPECT_EQ(peer_pid(INVALID_HANDLE_VALUE), 0u);
#else
  EXPECT_EQ(peer_pid(-1), 0u);
#endif
  SystemPipes system;
  auto pipes = system.make();
  auto server = pipes->listen(kPipe);
  ASSERT_TRUE(server) << server.error().text();
  auto idle = (*server)->accept(50ms);
  ASSERT_TRUE(idle) << idle.error().text();
  EXPECT_FALSE(*idle);

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto conn = pipes->connect(kPipe, kPipePatience);
    ASSERT_TRUE(conn) << conn.error().text();
    auto accepted = (*server)->accept(kPipePatience);
    ASSERT_TRUE(accepted && *accepted);
    const std::string word = "client " + std::to_string(i);
    send(*conn->stream, word);
    EXPECT_EQ(receive(**accepted, word.size()), word);
  }
}

}  // namespace
}  // namespace platform
