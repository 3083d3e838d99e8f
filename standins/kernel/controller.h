#pragma once
// The HTTP controller: the kernel's REST interface with Bearer authentication.
#include <string>

#include "standins/kernel/asio.h"

namespace pelk {

class Kernel;

inline constexpr const char* kVersion = "v1.19.0-pelk";

class Controller {
 public:
  Controller(Kernel& kernel, std::string address, std::string secret);
  // Binds and starts answering; false when the address cannot be bound.
  bool open();

 private:
  asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor);
  asio::awaitable<void> session(tcp::socket sock);

  Kernel& kernel_;
  std::string address_;
  std::string secret_;
};

}  // namespace pelk
