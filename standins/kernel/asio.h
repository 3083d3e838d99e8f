#pragma once
// One include point for Boost.Asio: Boost 1.74's awaitable.hpp uses std::exchange without
// including <utility>, so it must come first.
#include <utility>

// g++ 12 flags Boost 1.74's scheduler queue from inside its headers, and every coroutine's end
// for the frame allocator awaitable declares (its operator new and delete do match). Both are
// false positives; the null check stays on for this project's own code.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio.hpp>
#pragma GCC diagnostic pop

namespace pelk {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
}  // namespace pelk
