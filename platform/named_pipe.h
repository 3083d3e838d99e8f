#pragma once
// Named pipes (`\\.\pipe\NAME`): on Windows the system's own, on Linux Unix domain stream
// sockets under the runtime directory. The client learns the server's process id (Windows: from
// the pipe; Linux: from the socket's peer credentials); an id of zero or none at all refuses the
// connection, so a server the caller cannot identify is never used.
//
// On Windows a server's pipe rejects remote clients and admits only the account that serves it and
// SYSTEM; clients connect for identification only, so the server cannot act as them.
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
  // Linux: a connected stream socket, blocking, close-on-exec. Windows: a descriptor over the
  // client's pipe handle, blocking, not inherited.
  base::UniqueFd fd;
  std::uint32_t server_pid = 0;    // never 0
};

class PipeServer {
 public:
  virtual ~PipeServer() = default;
  // Waits up to `timeout` for a client: its connected socket (Windows: a blocking descriptor over
  // the connected pipe instance), or std::nullopt on time-out.
  virtual SysResult<std::optional<base::UniqueFd>> accept(std::chrono::milliseconds timeout) = 0;
  // The listening socket, for callers that multiplex (Asio). -1 on Windows, where no handle
  // listens: each pipe instance is its own handle and goes to the client it connects.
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

// The server's process id behind a client's connection (Linux: SO_PEERCRED of the socket;
// Windows: GetNamedPipeServerProcessId); 0 when unknown.
// `server_pid` reads the server's process id from a connected client (peer_pid unless a test
// replaces it).
using PeerPidReader = std::uint32_t (*)(int fd);
std::uint32_t peer_pid(int fd);
#ifdef _WIN32
std::unique_ptr<NamedPipes> make_windows_named_pipes(PeerPidReader server_pid = &peer_pid);
#else
std::unique_ptr<NamedPipes> make_unix_named_pipes(const Paths& paths, PeerPidReader server_pid = &peer_pid);

// The socket path of a pipe name under `dir` (`\\.\pipe\svc` -> dir/pipe/svc); refuses names
// without the prefix, empty names, names with '/', '\' or NUL and paths too long for a socket.
SysResult<std::filesystem::path> pipe_socket_path(const std::filesystem::path& dir, std::string_view pipe_name);
#endif

}  // namespace platform
