#pragma once
// Named pipes (`\\.\pipe\NAME`) as Unix domain stream sockets under the runtime directory. The
// client learns the server's process id from the socket's peer credentials; an id of zero or
// none at all refuses the connection, so a server the caller cannot identify is never used.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "base/fs.h"
#include "platform/paths.h"
#include "platform/sys_error.h"

namespace platform {

inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

struct PipeConnection {
  base::UniqueFd fd;               // a connected stream socket, blocking, close-on-exec
  std::uint32_t server_pid = 0;    // never 0
};

class PipeServer {
 public:
  virtual ~PipeServer() = default;
  // Waits up to `timeout` for a client: its connected socket, or std::nullopt on time-out.
  virtual SysResult<std::optional<base::UniqueFd>> accept(std::chrono::milliseconds timeout) = 0;
  // The listening socket, for callers that multiplex (Asio).
  virtual int fd() const = 0;
};

class NamedPipes {
 public:
  virtual ~NamedPipes() = default;
  // Connects within `timeout`. A pipe nobody serves fails with code 2, a pipe whose server stays
  // busy with 231, an unidentifiable server with code 5.
  virtual SysResult<PipeConnection> connect(std::string_view pipe_name, std::chrono::milliseconds timeout) = 0;
  // Serves the pipe; a name another live server holds fails with code 5.
  virtual SysResult<std::unique_ptr<PipeServer>> listen(std::string_view pipe_name) = 0;
};

// The process id behind a connected Unix socket (SO_PEERCRED); 0 when unknown.
// `server_pid` reads the server's process id from a connected socket (peer_pid unless a test
// replaces it).
using PeerPidReader = std::uint32_t (*)(int fd);
std::uint32_t peer_pid(int fd);
std::unique_ptr<NamedPipes> make_unix_named_pipes(const Paths& paths, PeerPidReader server_pid = &peer_pid);

// The socket path of a pipe name under `dir` (`\\.\pipe\svc` -> dir/pipe/svc); refuses names
// without the prefix, empty names, names with '/', '\' or NUL and paths too long for a socket.
SysResult<std::filesystem::path> pipe_socket_path(const std::filesystem::path& dir, std::string_view pipe_name);

}  // namespace platform
