// The body cap against every framing a peer can choose, on a real socket, read both ways.
#include "base/http_read.h"

#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <gtest/gtest.h>

namespace base::http_read {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Socket = asio::ip::tcp::socket;

// The body sizes below are chosen around this number: 16 bytes must pass and 17 must be refused,
// so a limit wrong by one in either direction fails a case.
constexpr std::uint64_t kCap = 16;

std::string body(std::size_t n) { return std::string(n, 'b'); }

std::string with_length(std::size_t n) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + body(n);
}

std::string chunked(std::size_t first, std::size_t second) {
  // The size line of a chunk is hexadecimal. For 17 bytes this writes "11"; a decimal "17" would
  // announce 23 bytes and the framing would no longer match the body.
  auto chunk = [](std::size_t n) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", n);
    return std::string(size) + "\r\n" + body(n) + "\r\n";
  };
  return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(first) + chunk(second) + "0\r\n\r\n";
}

std::string until_close(std::size_t n) { return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body(n); }

struct ReadCase {
  const char* name;
  std::string wire;
  bool close_after;  // the writer closes once all is sent (needed where the body ends at the close)
  bool refused;
};

std::vector<ReadCase> cases() {
  return {
      {"length at the cap", with_length(kCap), false, false},
      {"length one over the cap", with_length(kCap + 1), false, true},
      // Announced but never sent: refused at the header, without waiting for the bytes.
      {"announced length far over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\nbb", false, true},
      {"chunks at the cap", chunked(8, 8), false, false},
      {"chunks one over the cap", chunked(8, 9), false, true},
      {"one chunk over the cap", chunked(kCap + 1, 1), false, true},
      {"until close at the cap", until_close(kCap), true, false},
      {"until close one over the cap", until_close(kCap + 1), true, true},
  };
}

// Two ends of one loopback connection (TCP, which both variants have).
void connect_pair(asio::io_context& io, Socket& reader, Socket& writer) {
  // Port 0 lets the system pick a free port. The connect completes against the listening socket's
  // queue, so one thread can connect first and accept afterwards.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  writer.connect(acceptor.local_endpoint());
  acceptor.accept(reader);
}

// Feeds `wire` from another thread; the reader's socket is returned.
class Peer {
 public:
  // The sockets are connected before the thread starts. The thread holds its own copy of the case,
  // so a temporary ReadCase may be passed in.
  Peer(asio::io_context& io, const ReadCase& c) : reader_(io), writer_(io) {
    connect_pair(io, reader_, writer_);
    thread_ = std::thread([this, c] {
      boost::system::error_code ec;
      // The write's error is dropped on purpose: the reader may stop at the header or in mid-body,
      // and what counts is what the reader reports.
      asio::write(writer_, asio::buffer(c.wire), ec);
      if (c.close_after) writer_.close(ec);
    });
  }
  // The thread uses writer_, so it is joined before the socket is closed here. Destroying a thread
  // that is still joinable would end the process.
  ~Peer() {
    thread_.join();
    boost::system::error_code ec;
    writer_.close(ec);
  }
  Socket& reader() { return reader_; }

 private:
  Socket reader_;
  Socket writer_;
  std::thread thread_;
};

void expect_outcome(const ReadCase& c, boost::system::error_code ec,
                    const http::response_parser<http::string_body>& parser) {
  if (c.refused) {
    EXPECT_EQ(ec, http::error::body_limit) << c.name << ": " << ec.message();
    // One byte past the cap may already be stored when the read is refused, but no more: 17 bytes
    // at most for a cap of 16.
    EXPECT_LE(parser.get().body().size(), kCap + 1) << c.name;
  } else {
    // ASSERT leaves this function only, so the caller's loop still runs the cases that follow.
    ASSERT_FALSE(ec) << c.name << ": " << ec.message();
    EXPECT_TRUE(parser.is_done()) << c.name;
    EXPECT_EQ(parser.get().body(), body(kCap)) << c.name;
  }
}

TEST(HttpReadCapped, RefusesABodyOverTheCapWhateverItsFramingAndTakesOneAtIt) {
  for (const auto& c : cases()) {
    // Everything is made anew for each case, since a parser reads a single message. The peer is
    // destroyed before the io_context that its sockets depend on.
    asio::io_context io;
    Peer peer(io, c);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    auto ec = read_capped(peer.reader(), buffer, parser, kCap);
    expect_outcome(c, ec, parser);
  }
}

TEST(HttpReadCapped, TheAsynchronousReadHoldsTheSameCap) {
  for (const auto& c : cases()) {
    asio::io_context io;
    Peer peer(io, c);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // An empty optional means the handler did not run. A plain error_code would start out as
    // success and hide that.
    std::optional<boost::system::error_code> outcome;
    async_read_capped(peer.reader(), buffer, parser, kCap, [&](boost::system::error_code ec) { outcome = ec; });
    // Returns once no work is left, so by then the handler has run or will not run at all. The
    // objects it refers to are still alive here.
    io.run();
    ASSERT_TRUE(outcome) << c.name;
    expect_outcome(c, *outcome, parser);
  }
}

TEST(HttpReadCapped, ARequestIsHeldToTheCapToo) {
  asio::io_context io;
  // The 17 here and the 16 below are written by hand and must follow kCap if it changes.
  const std::string over = "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n" + body(kCap + 1);
  Peer peer(io, ReadCase{"request", over, false, true});
  boost::beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  EXPECT_EQ(read_capped(peer.reader(), buffer, parser, kCap), http::error::body_limit);

  asio::io_context io2;
  const std::string at = "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 16\r\n\r\n" + body(kCap);
  Peer second(io2, ReadCase{"request", at, false, false});
  boost::beast::flat_buffer buffer2;
  http::request_parser<http::string_body> parser2;
  ASSERT_FALSE(read_capped(second.reader(), buffer2, parser2, kCap));
  EXPECT_EQ(parser2.get().body(), body(kCap));
}

}  // namespace
}  // namespace base::http_read
