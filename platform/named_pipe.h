#pragma once
// Named pipes (`\\.\pipe\NAME`): on Windows the system's own, on Linux Unix domain stream
// sockets under the runtime directory. The client learns the server's process id (Windows: from
// the pipe; Linux: from the socket's peer credentials); an id of zero or none at all refuses the
// connection, so a server the caller cannot identify is never used.
//
// Either end of a connection is a `PipeStream`: bytes both ways, every wait bounded by a deadline
// and ended early by `cancel`. Callers never see the system's handle or descriptor behind it.
//
// On Windows a server's pipe rejects remote clients and admits only the account that serves it and
// SYSTEM; clients connect for identification only, so the server cannot act as them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/fs.h"
#include "platform/paths.h"
#include "platform/sys_error.h"

namespace platform {

inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

// One end of a pipe connection. One read and one write may run at once, each on its own thread;
// `cancel` may come from any thread at any time.
class PipeStream {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  virtual ~PipeStream() = default;
  // Waits until `deadline` for bytes and takes what has arrived, at most `into.size()`: how many,
  // or 0 once the other end has closed and nothing is left. Fails with 1460 when the deadline
  // passes first (nothing is taken), with 995 once cancelled.
  virtual SysResult<std::size_t> read_some(std::span<char> into, Deadline deadline) = 0;
  // Waits until `deadline` for room and writes the start of `bytes`, possibly all of it: how many
  // (at least one). Fails with 1460 when nothing could be written in time, with 109 or 232 when
  // the other end has closed, with 995 once cancelled.
  virtual SysResult<std::size_t> write_some(std::span<const char> bytes, Deadline deadline) = 0;
  // Ends the waits of the reads and writes under way and fails every later one with 995. The
  // stream is of no further use; its other end learns of it no later than when it is destroyed.
  virtual void cancel() = 0;
  // Whether a read would not wait: bytes have arrived or the other end has closed. Takes nothing.
  virtual bool readable() = 0;
};

struct PipeConnection {
  std::unique_ptr<PipeStream> stream;
  std::uint32_t server_pid = 0;  // never 0
};

class PipeServer {
 public:
  virtual ~PipeServer() = default;
  // Waits up to `timeout` for a client: the server's end of its connection, or null on time-out.
  virtual SysResult<std::unique_ptr<PipeStream>> accept(std::chrono::milliseconds timeout) = 0;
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

// The system's own object behind a connection: a socket's descriptor on Linux, a pipe handle on
// Windows. Only the reading of the server's process below takes it.
#ifdef _WIN32
using NativePipe = void*;
#else
using NativePipe = int;
#endif

// The server's process id behind a client's connection (Linux: SO_PEERCRED of the socket;
// Windows: GetNamedPipeServerProcessId); 0 when unknown. The pipes read it with `peer_pid` unless
// a test replaces the reader.
using PeerPidReader = std::uint32_t (*)(NativePipe pipe);
std::uint32_t peer_pid(NativePipe pipe);
#ifdef _WIN32
std::unique_ptr<NamedPipes> make_windows_named_pipes(PeerPidReader server_pid = &peer_pid);
#else
std::unique_ptr<NamedPipes> make_unix_named_pipes(const Paths& paths, PeerPidReader server_pid = &peer_pid);

// The socket path of a pipe name under `dir` (`\\.\pipe\svc` -> dir/pipe/svc); refuses names
// without the prefix, empty names, names with '/', '\' or NUL and paths too long for a socket.
SysResult<std::filesystem::path> pipe_socket_path(const std::filesystem::path& dir, std::string_view pipe_name);

// A connected stream socket as a pipe stream (the fake pipes' socket pairs).
std::unique_ptr<PipeStream> unix_pipe_stream(base::UniqueFd socket);
// The account of the process at the other end of a stream these pipes made (its peer
// credentials): the service stand-in checks who calls. None for a stream of another kind.
std::optional<std::uint32_t> unix_peer_uid(const PipeStream& stream);
#endif

}  // namespace platform
