#pragma once
// Pipes as socket pairs: `serve(name, pid)` makes a pipe whose connections report `pid` as the
// server (0 to test the refusal) and hands the server ends to the test through `accepted`. Both
// ends are the Linux pipes' own streams.
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/named_pipe.h"

namespace platform {

class FakeNamedPipes final : public NamedPipes {
 public:
  void serve(const std::string& name, std::uint32_t pid) { servers_[name] = pid; }
  void stop(const std::string& name) { servers_.erase(name); }
  // Every later connection is answered with `bytes` and nothing more (at most a socket buffer's
  // worth, which is written before the client sends anything).
  void answer_every_connection(std::string bytes) { canned_ = std::move(bytes); }

  SysResult<PipeConnection> connect(std::string_view pipe_name, std::chrono::milliseconds) override {
    auto it = servers_.find(std::string(pipe_name));
    if (it == servers_.end()) return sys_fail(win::kFileNotFound);
    if (it->second == 0) return std::unexpected(SysError{win::kAccessDenied, "The pipe server's process is unknown."});
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return errno_fail(errno);
    if (canned_) {
      // The whole answer waits in the connection, then the server's writing side is shut: the
      // client reads it to its end, and its request still reaches the server end.
      std::string_view rest = *canned_;
      while (!rest.empty()) {
        const ssize_t n = ::write(fds[1], rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::shutdown(fds[1], SHUT_WR);
    }
    accepted.push_back(unix_pipe_stream(base::UniqueFd(fds[1])));
    ++connects;
    return PipeConnection{unix_pipe_stream(base::UniqueFd(fds[0])), it->second};
  }
  SysResult<std::unique_ptr<PipeServer>> listen(std::string_view) override { return sys_fail(win::kAccessDenied); }

  std::deque<std::unique_ptr<PipeStream>> accepted;  // server ends of the connections made
  int connects = 0;

 private:
  std::map<std::string, std::uint32_t> servers_;
  std::optional<std::string> canned_;
};

}  // namespace platform
