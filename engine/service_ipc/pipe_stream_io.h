#pragma once
// A platform pipe stream as Beast's synchronous reads and writes take a stream: every transfer
// waits at most until one deadline, given for the whole exchange. The client's transport and the
// pipe servers beside it (the scripted test service, the service stand-in) speak HTTP through it.
//
// Header-only; the includer links Boost's headers.
#include <cstddef>
#include <optional>
#include <span>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "platform/named_pipe.h"

namespace engine::service_ipc {

class PipeStreamIo {
 public:
  using Deadline = platform::PipeStream::Deadline;

  PipeStreamIo(platform::PipeStream& stream, Deadline deadline) : stream_(stream), deadline_(deadline) {}

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    const boost::asio::mutable_buffer into = first_of(buffers);
    ec = {};
    if (into.size() == 0) return 0;
    auto n = stream_.read_some(std::span(static_cast<char*>(into.data()), into.size()), deadline_);
    if (!n) {
      ec = failed(n.error());
      return 0;
    }
    if (*n == 0) ec = boost::asio::error::eof;
    return *n;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    const boost::asio::const_buffer from = first_of(buffers);
    ec = {};
    if (from.size() == 0) return 0;
    auto n = stream_.write_some(std::span(static_cast<const char*>(from.data()), from.size()), deadline_);
    if (!n) {
      ec = failed(n.error());
      return 0;
    }
    written_ += *n;
    return *n;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // The bytes written so far: none means the other end cannot have received anything.
  std::size_t written() const { return written_; }
  // The platform's failure that ended a transfer, if one did (the end of the stream is none).
  const std::optional<platform::SysError>& failure() const { return failure_; }
  bool timed_out() const { return failure_ && failure_->code == platform::win::kTimeout; }

 private:
  // The first buffer with room: a transfer may move fewer bytes than asked, so one is enough.
  template <class BufferSequence>
  static auto first_of(const BufferSequence& buffers) {
    auto it = boost::asio::buffer_sequence_begin(buffers);
    const auto end = boost::asio::buffer_sequence_end(buffers);
    using Buffer = std::decay_t<decltype(*it)>;
    for (; it != end; ++it)
      if (Buffer b(*it); b.size() > 0) return b;
    return Buffer{};
  }

  boost::system::error_code failed(platform::SysError error) {
    const bool timeout = error.code == platform::win::kTimeout;
    failure_ = std::move(error);
    return timeout ? boost::asio::error::timed_out : boost::asio::error::broken_pipe;
  }

  platform::PipeStream& stream_;
  Deadline deadline_;
  std::size_t written_ = 0;
  std::optional<platform::SysError> failure_;
};

}  // namespace engine::service_ipc
