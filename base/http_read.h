#pragma once
// Reading one HTTP message with a cap on its body that holds whatever the peer sends.
//
// A Beast parser's own body limit is not enough: with the eager parse that `http::read` turns
// on, the limit error raised at the header is cleared as soon as body bytes already sit in the
// buffer, and the whole body is read. So the announced length is checked once the header is in,
// and the bytes of the body are counted while it is read, whatever its framing (length, chunks,
// or until the peer closes). Memory stays within the cap and one read's worth of bytes.
//
// Header-only; the includer links Boost's headers.
#include <cstdint>
#include <utility>

#include <boost/asio/compose.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace base::http_read {

namespace detail {

template <bool isRequest, class Allocator>
bool over_cap(const boost::beast::http::parser<isRequest, boost::beast::http::string_body, Allocator>& parser,
              std::uint64_t cap_bytes) {
  if (auto announced = parser.content_length(); announced && *announced > cap_bytes) return true;
  return parser.get().body().size() > cap_bytes;
}

}  // namespace detail

// Reads one message into `parser`; a body over `cap_bytes` ends the read with
// `http::error::body_limit`.
template <class SyncReadStream, class DynamicBuffer, bool isRequest, class Allocator>
boost::system::error_code read_capped(
    SyncReadStream& stream, DynamicBuffer& buffer,
    boost::beast::http::parser<isRequest, boost::beast::http::string_body, Allocator>& parser,
    std::uint64_t cap_bytes) {
  namespace http = boost::beast::http;
  boost::system::error_code ec;
  parser.body_limit(cap_bytes);
  http::read_header(stream, buffer, parser, ec);
  while (!ec) {
    if (detail::over_cap(parser, cap_bytes)) return http::error::body_limit;
    if (parser.is_done()) break;
    http::read_some(stream, buffer, parser, ec);
  }
  return ec;
}

// The same as an asynchronous operation completing with `void(error_code)`.
template <class AsyncReadStream, class DynamicBuffer, bool isRequest, class Allocator, class CompletionToken>
auto async_read_capped(AsyncReadStream& stream, DynamicBuffer& buffer,
                       boost::beast::http::parser<isRequest, boost::beast::http::string_body, Allocator>& parser,
                       std::uint64_t cap_bytes, CompletionToken&& token) {
  namespace http = boost::beast::http;
  parser.body_limit(cap_bytes);
  return boost::asio::async_compose<CompletionToken, void(boost::system::error_code)>(
      [&stream, &buffer, &parser, cap_bytes, started = false](auto& self, boost::system::error_code ec = {},
                                                                std::size_t = 0) mutable {
        if (!started) {
          started = true;
          return http::async_read_header(stream, buffer, parser, std::move(self));
        }
        if (ec) return self.complete(ec);
        if (detail::over_cap(parser, cap_bytes)) return self.complete(http::error::body_limit);
        if (parser.is_done()) return self.complete(ec);
        http::async_read_some(stream, buffer, parser, std::move(self));
      },
      token, stream);
}

}  // namespace base::http_read
