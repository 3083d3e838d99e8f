/*
 * Starts the kernel binary as a child process for tests and supplies both ends of the traffic
 * through it. KernelProcess feeds the config through stdin and collects the output in a log file;
 * RunningKernel picks ports and a secret, and reads that log to learn whether the start worked,
 * trying again with new ports when one was taken. Client speaks HTTP and SOCKS5 to a loopback
 * port, and Origin is a small threaded HTTP server to be reached. Failed or timed-out socket reads
 * show up as short or empty results, not as exceptions.
 */
#include "standins/kernel/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string_view>

#include <fmt/core.h>

#include "base/testing/test_ports.h"
#include "standins/kernel/control.h"
#include "standins/kernel/net.h"

namespace pelk::testing {

namespace {

// How often a kernel is started again when one of its ports was taken before it could bind it.
constexpr int kLaunchAttempts = 5;
// How long a start may take before the test gives up (sanitizer builds on a loaded machine).
constexpr auto kStartLimit = kAnswerLimit;

enum class Start { kUp, kPortTaken, kEnded, kTimedOut };

// Reads the kernel's own account of its start: every inbound is opened (or failed) before
// "Initial configuration complete", and the controller says where it listens.
Start confirm_start(KernelProcess& p, std::uint16_t api, bool controller) {
  const std::string controller_up = fmt::format("RESTful API listening at: 127.0.0.1:{}", api);
  const auto end = std::chrono::steady_clock::now() + kStartLimit;
  for (;;) {
    const bool ended = p.wait_exit(0ms).has_value();  // before the log, so no line is missed
    const std::string log = p.output();
    // Port failures are looked for first, because the completion line is also written after an
    // inbound failed to open.
    if (log.find("server error: listen tcp") != std::string::npos ||
        log.find("External controller listen error: listen tcp") != std::string::npos)
      return Start::kPortTaken;
    const bool inbounds = log.find("Initial configuration complete") != std::string::npos;
    if (inbounds && (!controller || log.find(controller_up) != std::string::npos)) return Start::kUp;
    if (ended) return Start::kEnded;
    if (std::chrono::steady_clock::now() > end) return Start::kTimedOut;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

std::uint16_t free_port() { return testsupport::unused_loopback_port(); }

std::string random_secret() {
  std::random_device device;  // the kernel's generator
  std::string out;
  for (int i = 0; i < 8; ++i) out += fmt::format("{:08x}", device());
  return out;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pelk-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a buffer it can write to. On failure
  // path stays empty, which tells the destructor to remove nothing.
  char* made = mkdtemp(tmpl.data());
  path = made ? made : "";
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

KernelProcess::KernelProcess(const std::string& config, std::vector<std::string> args, const json& control,
                             bool name_control) {
  std::string control_path = dir_.path + "/control.json";
  // Written before the fork, so the child finds the file from its first moment. With a null
  // control no file is made, though the environment may still name its path.
  if (!control.is_null()) set_control(control);
  const std::string log_path = dir_.path + "/kernel.log";
  const std::string work = dir_.path + "/work";
  // Everything the child needs is made here: the test may run threads of its own (an origin
  // server), and one of them can hold the allocator's lock at the fork, so the child may not
  // allocate before exec.
  std::vector<std::string> full = {PELK_BINARY};
  for (auto& a : args) full.push_back(a == "{work}" ? work : a);
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string control_name = std::string(kControlEnv) + "=";
  const std::string control_entry = control_name + control_path;
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    // An inherited entry is dropped so that the child sees this test's path or none. The name is
    // compared with its equals sign, which spares variables that merely begin with the same
    // letters.
    if (std::string_view(*e).starts_with(control_name)) continue;
    envp.push_back(*e);
  }
  if (name_control) envp.push_back(const_cast<char*>(control_entry.c_str()));
  envp.push_back(nullptr);
  int in_pipe[2];
  // O_CLOEXEC closes both pipe ends in the child at exec; descriptor 0, made by dup2, does not
  // carry the flag and stays open. If the child kept the write end, it would never see the end of
  // its own input.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a test that crashed
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in_pipe[0], 0);
    dup2(log, 1);
    // Output and errors share one open file and so one write position, which keeps them from
    // overwriting each other.
    dup2(log, 2);
    execve(PELK_BINARY, argv.data(), envp.data());
    // Reached only when execve failed. _exit skips the exit handlers and stream buffers copied
    // from the test process.
    _exit(127);
  }
  close(in_pipe[0]);
  size_t off = 0;
  // A pipe may take less than was offered, so the rest is sent in further writes.
  while (off < config.size()) {
    ssize_t n = write(in_pipe[1], config.data() + off, config.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  // The end of input tells the child that the config is complete.
  close(in_pipe[1]);
}

KernelProcess::~KernelProcess() {
  // A set status_ means the child was already reaped and its number may belong to another process
  // by now, so it must not be killed. Waiting here also means the log is finished before it is
  // read below.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  // Under the sanitizer build the kernel is instrumented too: its findings fail the test. A
  // scripted Go-style panic ("panic: runtime error: ...") is not one of them.
  std::string out = output();
  bool undefined_behaviour = false;
  for (auto at = out.find("runtime error:"); at != std::string::npos; at = out.find("runtime error:", at + 1)) {
    // In "panic: runtime error:" the hit is at index 7 and the seven characters before it are
    // "panic: ", so it is not counted. A hit before index 7 has no room for that prefix and
    // counts.
    if (at < 7 || out.compare(at - 7, 7, "panic: ") != 0) undefined_behaviour = true;
  }
  if (out.find("ERROR: AddressSanitizer") != std::string::npos || undefined_behaviour)
    ADD_FAILURE() << "the kernel reported a sanitizer error:\n" << out;
}

std::optional<int> KernelProcess::wait_exit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto end = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit code is kept as it is, and a signal becomes 128 plus its number: SIGKILL gives
      // 137. The value is stored because waitpid can report a child's end only once.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // Checked after waitpid, so a limit of 0ms still polls at least once.
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

void KernelProcess::signal(int sig) {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::string KernelProcess::output() const {
  std::ifstream in(dir_.path + "/kernel.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void KernelProcess::set_control(const json& control) {
  std::string path = dir_.path + "/control.json";
  std::string tmp = path + ".tmp";
  // The temporary stream is closed at the end of this statement, so the text is written out before
  // the rename. Renaming within one directory swaps the file in one step: a reader gets the old
  // control or the new one, not a part of it.
  std::ofstream(tmp) << control.dump();
  std::filesystem::rename(tmp, path);
}

RunningKernel::RunningKernel(json config, const json& control, bool ready)
    : RunningKernel([config] { return config; }, control, ready) {}

RunningKernel::RunningKernel(const std::function<json()>& make_config, const json& control, bool ready) {
  for (int attempt = 1;; ++attempt) {
    // Called again for each attempt, so that ports chosen inside make_config are new as well. A
    // mixed-port given there is kept; the API port and the secret are replaced each time.
    json config = make_config();
    mixed = config.contains("mixed-port") ? config["mixed-port"].get<std::uint16_t>() : free_port();
    api = free_port();
    secret = random_secret();
    config["mixed-port"] = mixed;
    config["external-controller"] = "127.0.0.1:" + std::to_string(api);
    config["secret"] = secret;
    process = std::make_unique<KernelProcess>(config.dump(2), std::vector<std::string>{"-d", "{work}", "-f", "-"},
                                              control);
    switch (confirm_start(*process, api, ready)) {
      case Start::kUp:
        // The log says where it listens; an answer with its own secret says it is serving.
        if (ready) {
          const auto end = std::chrono::steady_clock::now() + kStartLimit;
          while (!pelk::testing::wait_ready(api, secret, 100ms) && !process->wait_exit(0ms)) {
            if (std::chrono::steady_clock::now() > end)
              throw std::runtime_error("the kernel listens but does not answer:\n" + process->output());
          }
        }
        return;
      case Start::kPortTaken:
        // The continue belongs to the for loop, not the switch: it starts the next attempt, up to
        // kLaunchAttempts in all.
        if (attempt < kLaunchAttempts) continue;
        throw std::runtime_error("the kernel found its ports taken on every start:\n" + process->output());
      case Start::kEnded:
        // A kernel scripted to fail its start ends here; the test reads its exit.
        if (!ready) return;
        throw std::runtime_error("the kernel ended during its start:\n" + process->output());
      case Start::kTimedOut:
        throw std::runtime_error("kernel did not come up:\n" + process->output());
    }
  }
}

HttpAnswer http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::map<std::string, std::string>& headers, const std::string& body,
                        std::chrono::milliseconds limit) {
  HttpAnswer out;
  asio::io_context io;
  tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return out;
  // A limit of 1500ms becomes 1 second and 500000 microseconds. It bounds each recv on its own,
  // not the whole answer.
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // PUT and PATCH state their length even when it is 0, so the receiver need not guess whether a
  // body follows.
  if (!body.empty() || method == "PUT" || method == "PATCH")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  asio::write(sock, asio::buffer(req), ec);
  if (ec) return out;
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(sock.native_handle(), buf, sizeof buf, 0);
    // Zero is the peer's close, which the Connection: close header asks for; a negative value is
    // an error or the timeout. What has arrived by then is still parsed.
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  auto head_end = data.find("\r\n\r\n");
  if (head_end == std::string::npos || !data.starts_with("HTTP/1.1 ")) return out;
  // "HTTP/1.1 " is nine characters long, so the status digits are at 9 to 11.
  out.status = std::stoi(data.substr(9, 3));
  std::stringstream lines(data.substr(0, head_end));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    // For a value of nothing but spaces the search gives npos, and erase then clears it all. Names
    // are stored in lower case, and a repeated header keeps its last value.
    value.erase(0, value.find_first_not_of(' '));
    out.headers[name] = value;
  }
  out.body = data.substr(head_end + 4);
  return out;
}

HttpAnswer api(const RunningKernel& k, const std::string& method, const std::string& target, const std::string& body,
               std::chrono::milliseconds limit) {
  return http_request(k.api, method, target, {{"Authorization", "Bearer " + k.secret}}, body, limit);
}

json api_json(const RunningKernel& k, const std::string& target) {
  auto a = api(k, "GET", target);
  // With exceptions turned off, a body that is not JSON comes back as discarded, and the caller
  // gets null.
  auto doc = json::parse(a.body, nullptr, false);
  return doc.is_discarded() ? json() : doc;
}

bool wait_ready(std::uint16_t api_port, const std::string& secret, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (http_request(api_port, "GET", "/version", {{"Authorization", "Bearer " + secret}}).status == 200)
      return true;
    std::this_thread::sleep_for(30ms);
  }
  return false;
}

Client::Client(std::uint16_t port) : sock_(io_) {
  boost::system::error_code ec;
  sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  ok_ = !ec;
  timeval tv{std::chrono::duration_cast<std::chrono::seconds>(kAnswerLimit).count(), 0};
  if (ok_) {
    setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(sock_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
}

void Client::send(const std::string& data) {
  boost::system::error_code ec;
  // The error is dropped here; a broken connection shows in the next read, which comes back short.
  asio::write(sock_, asio::buffer(data), ec);
}

std::string Client::read_exact(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(sock_.native_handle(), out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

std::string Client::read_until(const std::string& end) {
  std::string out;
  char c;
  // Read one byte at a time so that nothing after the end mark is taken: behind a CONNECT answer
  // those bytes already belong to the tunnel, and a later read must find them.
  while (!out.ends_with(end)) {
    if (::recv(sock_.native_handle(), &c, 1, 0) != 1) break;
    out += c;
  }
  return out;
}

std::string Client::read_all() {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t r = ::recv(sock_.native_handle(), buf, sizeof buf, 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

bool Client::http_connect(const std::string& authority, const std::string& credentials) {
  std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!credentials.empty()) req += "Proxy-Authorization: Basic " + base64_encode(credentials) + "\r\n";
  send(req + "\r\n");
  std::string head = read_until("\r\n\r\n");
  return head.starts_with("HTTP/1.1 200");
}

bool Client::socks5_connect(const std::string& host, std::uint16_t port, const std::string& user,
                            const std::string& pass, unsigned char* method_out) {
  bool creds = !user.empty();
  // Exactly one method is offered, 2 for user and password or 0 for none. The lengths are given
  // because a literal with a zero byte would otherwise be cut there.
  send(creds ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3));
  std::string choice = read_exact(2);
  if (choice.size() != 2) return false;
  if (method_out) *method_out = static_cast<unsigned char>(choice[1]);
  if (static_cast<unsigned char>(choice[1]) == 0xff) return false;
  if (choice[1] == 2) {
    std::string auth("\x01", 1);
    // Each length is a single byte, so user and password may have at most 255 characters; the same
    // holds for the host below.
    auth += static_cast<char>(user.size());
    auth += user;
    auth += static_cast<char>(pass.size());
    auth += pass;
    send(auth);
    std::string st = read_exact(2);
    if (st.size() != 2 || st[1] != 0) return false;
  }
  std::string req("\x05\x01\x00\x03", 4);
  req += static_cast<char>(host.size());
  req += host;
  // The port goes high byte first: 443 is sent as 1 and 187.
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  send(req);
  // Ten bytes are a reply with an IPv4 address: four of header, four of address, two of port. Byte
  // 1 is the result, 0 for success.
  std::string rep = read_exact(10);
  return rep.size() == 10 && rep[1] == 0;
}

HttpAnswer Client::get(const std::string& host_header, const std::string& path) {
  send("GET " + path + " HTTP/1.1\r\nHost: " + host_header + "\r\nConnection: close\r\n\r\n");
  std::string data = read_all();
  HttpAnswer out;
  if (!data.starts_with("HTTP/1.1 ")) return out;
  out.status = std::stoi(data.substr(9, 3));
  auto end = data.find("\r\n\r\n");
  if (end != std::string::npos) out.body = data.substr(end + 4);
  return out;
}

Origin::Origin() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  thread_ = std::thread([this] {
    for (;;) {
      boost::system::error_code ec;
      auto sock = std::make_shared<tcp::socket>(io_);
      acceptor_.accept(*sock, ec);
      // Tested right after accept, since the connection that ends the wait may be the destructor's
      // own.
      if (stopping_) return;
      if (ec) continue;
      std::lock_guard lock(mutex_);
      workers_.emplace_back(std::thread([this, sock] { serve(sock); }), sock);
    }
  });
}

Origin::~Origin() {
  // The order matters: the flag is set before the connection that wakes accept, and the accepting
  // thread is joined before the workers are walked, so none can be added meanwhile. serve does not
  // take the mutex, so holding it during the joins cannot block a worker.
  stopping_ = true;
  {
    asio::io_context io;
    tcp::socket poke(io);
    boost::system::error_code ec;
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  }
  thread_.join();
  std::lock_guard lock(mutex_);
  for (auto& [t, sock] : workers_) {
    ::shutdown(sock->native_handle(), SHUT_RDWR);  // wakes a worker waiting for a next request
    t.join();
  }
}

void Origin::serve(std::shared_ptr<tcp::socket> sock_ptr) {
  tcp::socket& sock = *sock_ptr;
  // A tunnel a test holds open may wait long for its next request; the destructor ends the wait.
  timeval tv{std::chrono::duration_cast<std::chrono::seconds>(kAnswerLimit).count(), 0};
  setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n")) {
      if (::recv(sock.native_handle(), &c, 1, 0) != 1) return;
      head += c;
      if (head.size() > 65536) return;
    }
    auto sp = head.find(' ');
    auto sp2 = head.find(' ', sp + 1);
    // For "GET /slow HTTP/1.1" the spaces are at 3 and 9, which leaves the 5 characters of /slow.
    std::string path = head.substr(sp + 1, sp2 - sp - 1);
    bool close_after = head.find("Connection: close") != std::string::npos ||
                       head.find("connection: close") != std::string::npos;
    std::string res;
    if (path == "/generate_204") {
      res = "HTTP/1.1 204 No Content\r\n";
    } else {
      if (path == "/slow") std::this_thread::sleep_for(2s);
      std::string body = "origin:" + path;
      res = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
      res += close_after ? "Connection: close\r\n\r\n" + body : "\r\n" + body;
    }
    if (path == "/generate_204") res += close_after ? "Connection: close\r\n\r\n" : "\r\n";
    // Counted before the answer is sent, so a test that has the answer already sees its request in
    // the count.
    ++requests_;
    boost::system::error_code ec;
    asio::write(sock, asio::buffer(res), ec);
    if (ec || close_after) {
      // workers_ still holds the socket after this thread returns, so it would stay open; the
      // shutdown is what lets the peer see the end.
      sock.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
  }
}

}  // namespace pelk::testing
