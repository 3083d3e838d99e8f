/*
 * Runs a one-thread HTTP origin on a loopback port and fetches URLs through a proxy with libcurl.
 * The constructor listens before it starts the accept thread, so a client that connects early
 * waits in the backlog. Connections are answered one after another, and the destructor shuts the
 * listener down to make accept fail, which ends the thread.
 */
#include "base/testing/loopback_http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace testsupport {

LoopbackOrigin::LoopbackOrigin() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(fd_, 16);
  // The port was left at 0, so the kernel chose one at bind; it has to be read back.
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // A silent client holds the only thread for at most five seconds per read; then the loop
      // breaks and the answer is sent anyway.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string request;
      char buf[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        auto n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\norigin";
      (void)::write(c, answer.data(), answer.size());
      ::close(c);
    }
  });
}

LoopbackOrigin::~LoopbackOrigin() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  thread_.join();
}

std::string LoopbackOrigin::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

namespace {
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  // The data has no terminating NUL, so the length must be given. Returning any other count makes
  // libcurl abort the transfer.
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}
}  // namespace

std::string get_through(const std::string& proxy, const std::string& url) {
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, ("http://" + proxy).c_str());
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  auto rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  // An HTTP error status is still CURLE_OK here, so its body is returned like any other.
  return rc == CURLE_OK ? body : std::string("failed: ") + curl_easy_strerror(rc);
}

}  // namespace testsupport
