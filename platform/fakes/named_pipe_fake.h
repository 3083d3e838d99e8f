#pragma once
// Pipes as socket pairs: `serve(name, pid)` makes a pipe whose connections report `pid` as the
// server (0 to test the refusal) and hands the server ends to the test through `accepted`.
#include <sys/socket.h>

#include <deque>
#include <map>
#include <string>

#include "platform/named_pipe.h"

namespace platform {

class FakeNamedPipes final : public NamedPipes {
 public:
  void serve(const std::string& name, std::uint32_t pid) { servers_[name] = pid; }
  void stop(const std::string& name) { servers_.erase(name); }

  SysResult<PipeConnection> connect(std::string_view pipe_name, std::chrono::milliseconds) override {
    auto it = servers_.find(std::string(pipe_name));
    if (it == servers_.end()) return sys_fail(win::kFileNotFound);
    if (it->second == 0) return std::unexpected(SysError{win::kAccessDenied, "The pipe server's process is unknown."});
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return errno_fail(errno);
    accepted.emplace_back(fds[1]);
    ++connects;
    return PipeConnection{base::UniqueFd(fds[0]), it->second};
  }
  SysResult<std::unique_ptr<PipeServer>> listen(std::string_view) override { return sys_fail(win::kAccessDenied); }

  std::deque<base::UniqueFd> accepted;  // server ends of the connections made
  int connects = 0;

 private:
  std::map<std::string, std::uint32_t> servers_;
};

}  // namespace platform
