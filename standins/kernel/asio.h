#pragma once
// One include point for Boost.Asio: Boost 1.74's awaitable.hpp uses std::exchange without
// including <utility>, so it must come first.
#include <utility>

#include <boost/asio.hpp>

namespace pelk {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
}  // namespace pelk
