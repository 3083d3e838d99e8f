// pelk-service.exe: the background service stand-in. Registers itself with the service manager,
// serves the service pipe with HTTP/1.1 and hosts the stand-in kernel for one owner at a time.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "storage/atomic_file.h"
#include "base/crypto.h"
#include "base/http_read.h"
#include "base/fs.h"
#include "base/process.h"
#include "engine/kernel_files.h"
#include "engine/service_ipc/constants.h"
#include "engine/service_ipc/pipe_stream_io.h"
#include "engine/service_ipc/records.h"
#include "platform/file_security.h"
#include "platform/named_pipe.h"
#include "standins/service/common.h"

namespace pelk_service {
namespace {

namespace http = boost::beast::http;
namespace ipc = engine::service_ipc;
using nlohmann::json;
using Clock = std::chrono::system_clock;

constexpr std::size_t kLogLines = 1000;
constexpr std::size_t kMaxRequestBodyBytes = 16 * 1024 * 1024;
constexpr std::string_view kOwnerTokenFile = ".rezoz-avudi-service-owner-token";

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

struct Answer {
  unsigned status = 200;
  std::string body;
};

Answer envelope(int code, std::string_view message, const json& data = nullptr) {
  json out{{"code", code}, {"message", message}, {"data", data}};
  return Answer{200, out.dump()};
}

// The hosted kernel and the session it runs for.
struct Hosted {
  std::unique_ptr<base::Child> child;
  std::string owner_sid;
  std::string token;
  std::uint64_t generation = 0;
  std::uint64_t started_at = 0;
  std::vector<std::thread> readers;
};

class Service {
 public:
  Service(std::filesystem::path root, std::unique_ptr<platform::ServiceManager> services)
      : root_(std::move(root)), services_(std::move(services)) {
    std::error_code ec;
    auto self = storage::read_file_nofollow(std::filesystem::read_symlink("/proc/self/exe", ec), 256 << 20);
    if (self)
      self_digest_ = engine::hex_lower(base::crypto::sha256(
          base::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(self->data()), self->size())));
  }

  Answer handle(const http::request<http::string_body>& req, std::uint32_t peer_uid) {
    json faults = control();
    const std::string path(req.target());
    auto header = [&](std::string_view name) { return std::string(req[boost::beast::string_view(name.data(), name.size())]); };
    const bool magic_ok = header(ipc::kHeaderMagic) == ipc::kPeerProofSentence;
    record(faults, req, magic_ok);
    if (auto it = faults.find("answers"); it != faults.end() && it->contains(path)) {
      const auto& a = (*it)[path];
      return Answer{a.value("status", 200u), a.value("body", std::string())};
    }
    if (auto it = faults.find("refuse"); it != faults.end() && it->contains(path)) {
      const auto& r = (*it)[path];
      return envelope(r.value("code", 1), r.value("message", std::string("refused")));
    }
    if (path == "/magic") return magic_ok ? envelope(0, "ok") : Answer{403, json{{"code", 403}, {"message", "bad magic"}}.dump()};
    if (path == "/version") {
      if (!magic_ok) return envelope(403, "bad magic");
      return envelope(0, "ok", ipc::write_protocol_info(protocol(faults)));
    }
    if (path == "/installation") {
      if (!magic_ok) return envelope(403, "bad magic");
      if (!protocol_accepted(faults, header(ipc::kHeaderProtocol))) return envelope(426, "unsupported client protocol");
      return installation(faults, req.body());
    }
    if (!protocol_accepted(faults, header(ipc::kHeaderProtocol))) return envelope(426, "unsupported client protocol");
    auto doc = base::json::parse(req.body());
    if (!doc) return envelope(400, doc.error().text);
    base::json::RecordReader r(*doc, "struct RequestEnvelope", {"credentials", "session", "payload"});
    auto credentials = r.required("credentials", ipc::read_credentials);
    if (!credentials) return envelope(400, credentials.error().text);
    auto caller = check_caller(*credentials, peer_uid);
    if (!caller) return envelope(403, caller.error().text);
    if (path == "/status" && req.method() == http::verb::get) return status(*caller);
    if (path == "/clash/logs" && req.method() == http::verb::get) return logs();
    if (path == "/clash/stop" && req.method() == http::verb::delete_) {
      auto session = r.optional("session", ipc::read_session);
      if (!session) return envelope(400, session.error().text);
      return stop(faults, *caller, *session);
    }
    if (path == "/clash/start" && req.method() == http::verb::post) {
      auto payload = r.required("payload", ipc::read_start_payload);
      if (!payload) return envelope(400, payload.error().text);
      if (faults.contains("start_fail")) return envelope(500, faults["start_fail"].get<std::string>());
      return start(*caller, *payload);
    }
    return envelope(404, "no such endpoint");
  }

  void shutdown() {
    std::lock_guard guard(lock_);
    end_kernel("service stopped");
  }

 private:
  ipc::ProtocolInfo protocol(const json& faults) const {
    return ipc::ProtocolInfo{faults.value("build_version", std::string(ipc::kRequiredBuildVersion)),
                             {faults.value("epoch", std::uint16_t{2}), faults.value("revision", std::uint16_t{5})},
                             faults.value("min_client_revision", std::uint16_t{5})};
  }

  bool protocol_accepted(const json& faults, const std::string& header) const {
    auto info = protocol(faults);
    auto dot = header.find('.');
    if (dot == std::string::npos) return false;
    try {
      return std::stoul(header.substr(0, dot)) == info.protocol.epoch &&
             std::stoul(header.substr(dot + 1)) >= info.min_client_revision;
    } catch (const std::exception&) {
      return false;
    }
  }

  // One line per request for tests: method, path and whether the proof matched; never its value,
  // never the body (it carries the owner token).
  void record(const json& faults, const http::request<http::string_body>& req, bool magic_ok) {
    if (!faults.contains("request_log")) return;
    json line{{"method", std::string(req.method_string())},
              {"path", std::string(req.target())},
              {"magic", req.count(std::string(ipc::kHeaderMagic)) == 0 ? "absent" : (magic_ok ? "valid" : "invalid")},
              {"protocol", std::string(req[boost::beast::string_view(ipc::kHeaderProtocol.data(), ipc::kHeaderProtocol.size())])},
              {"digest", std::string(req[boost::beast::string_view(ipc::kHeaderDigest.data(), ipc::kHeaderDigest.size())])}};
    std::lock_guard guard(lock_);
    std::ofstream(faults["request_log"].get<std::string>(), std::ios::app) << line.dump() << "\n";
  }

  json installed() const {
    auto text = storage::read_file_nofollow(root_ / "installation.json", 1 << 20);
    if (!text) return json::object();
    auto doc = json::parse(*text, nullptr, false);
    return doc.is_object() ? doc : json::object();
  }

  Answer installation(const json& faults, const std::string& body) {
    auto doc = base::json::parse(body);
    if (!doc) return envelope(400, doc.error().text);
    auto requested = base::json::read_array(*doc, ipc::read_core_record);
    if (!requested) return envelope(400, requested.error().text);
    ipc::InstallationStatus status;
    status.service_sha256 = self_digest_;
    status.protocol = protocol(faults);
    json record = installed();
    json overrides = faults.value("cores", json::object());
    for (const auto& want : *requested) {
      using S = ipc::CoreAvailability::State;
      ipc::CoreAvailability a{S::kMissing, ""};
      auto file = root_ / "cores" / want.name;
      if (record.contains("cores") && record["cores"].contains(want.name) && std::filesystem::is_regular_file(file)) {
        std::string digest = record["cores"][want.name].get<std::string>();
        a.state = want.sha256 && *want.sha256 != digest ? S::kDigestMismatch : S::kReady;
      }
      if (overrides.contains(want.name)) {
        std::string forced = overrides[want.name].get<std::string>();
        a = forced == "ready"      ? ipc::CoreAvailability{S::kReady, ""}
            : forced == "rejected" ? ipc::CoreAvailability{S::kRejected, "refused by the service's policy"}
            : forced == "digest_mismatch" ? ipc::CoreAvailability{S::kDigestMismatch, ""}
                                          : ipc::CoreAvailability{S::kMissing, ""};
      }
      status.cores.push_back({want.name, a});
    }
    {
      std::lock_guard guard(lock_);
      status.core_busy = faults.value("core_busy", kernel_runs());
    }
    return envelope(0, "ok", ipc::write_installation_status(status));
  }

  // The caller must be who it says it is (the pipe's peer account) and hold the owner token kept
  // in its own data root; the proof sentence alone proves nothing.
  base::Result<std::string> check_caller(const ipc::ClientCredentials& c, std::uint32_t peer_uid) {
    const auto* windows = std::get_if<ipc::WindowsIdentity>(&c.identity);
    if (windows == nullptr) return base::fail("unsupported client identity");
    if (windows->sid != platform::sid_for_uid(peer_uid)) return base::fail("client identity does not match the pipe client");
    if (!c.token) return base::fail("owner token missing");
    auto file = std::filesystem::path(c.app_data_dir) / std::string(kOwnerTokenFile);
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return base::fail("owner credential path is missing");
    if (st.st_uid != peer_uid) return base::fail("owner credential path has an unexpected owner");
    auto bytes = storage::read_file_nofollow(file, 64);
    if (!bytes || bytes->size() != 32) return base::fail("owner credential is invalid");
    auto text = engine::hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    if (!base::crypto::constant_time_equal(base::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                           base::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(c.token->data()),
                                                                  c.token->size())))
      return base::fail("owner token does not match");
    return windows->sid;
  }

  Answer status(const std::string& caller) {
    std::lock_guard guard(lock_);
    ipc::ServiceStatusSnapshot s;
    const bool mine = hosted_ && hosted_->owner_sid == caller && kernel_runs();
    s.is_active = mine;
    if (mine) {
      s.active_generation = hosted_->generation;
      s.core_pid = static_cast<std::uint32_t>(hosted_->child->pid());
      s.core_started_at = hosted_->started_at;
    }
    s.service_state = ipc::HostState::kRunning;
    s.last_core_exit_reason = last_exit_;
    s.restart_count = 0;
    s.desired_core_should_be_running = mine;
    s.desired_generation = generation_;
    s.desired_updated_at = updated_at_;
    return envelope(0, "ok", ipc::write_status_snapshot(s));
  }

  Answer logs() {
    std::lock_guard guard(log_lock_);
    return envelope(0, "ok", json(std::vector<std::string>(log_.begin(), log_.end())));
  }

  Answer stop(const json& faults, const std::string& caller, const std::optional<ipc::SessionRef>& session) {
    std::lock_guard guard(lock_);
    if (!hosted_) return envelope(0, "nothing to stop");
    if (hosted_->owner_sid != caller) return envelope(409, "the hosted core belongs to another client");
    if (session && (session->generation != hosted_->generation || session->token != hosted_->token))
      return envelope(409, "session does not match the hosted core");
    if (ignored_stops_ < faults.value("ignore_stops", 0u)) {
      ++ignored_stops_;
      return envelope(0, "stopped");
    }
    end_kernel("stopped by the client");
    return envelope(0, "stopped");
  }

  Answer start(const std::string& caller, const ipc::StartPayload& p) {
    std::lock_guard guard(lock_);
    if (hosted_ && hosted_->owner_sid != caller && kernel_runs())
      return envelope(409, "the hosted core belongs to another client");
    end_kernel("replaced by a new start");
    // Only a core the installer put in place runs, whatever path the request names.
    auto name = std::filesystem::path(p.runtime.core_path).filename().string();
    json record = installed();
    auto core = root_ / "cores" / name;
    if (!record.contains("cores") || !record["cores"].contains(name)) return envelope(404, "core is not installed: " + name);
    if (auto checked = engine::check_kernel_digest(core, record["cores"][name].get<std::string>()); !checked)
      return envelope(500, checked.error().text);
    auto work = root_ / "runtime";
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    std::filesystem::create_directories(work, ec);
    for (const auto& asset : p.runtime.assets) {
      std::filesystem::path dest(asset.destination);
      if (dest.is_absolute() || dest.lexically_normal().string().starts_with(".."))
        return envelope(400, "asset destination leaves the runtime directory: " + asset.destination);
      std::filesystem::create_directories((work / dest).parent_path(), ec);
      std::filesystem::copy_file(asset.source, work / dest, std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) return envelope(500, "cannot copy asset " + asset.source + ": " + ec.message());
    }
    for (const auto& provider : p.runtime.remote_providers) add_log("[service] remote provider left to the kernel: " + provider.destination);
    base::ProcessOptions options;
    options.executable = core.string();
    options.args = engine::build_kernel_args(false, "-", work);
    options.stdin_mode = base::StreamMode::kPipe;
    auto child = base::Child::spawn(options);
    if (!child) return envelope(500, child.error().text);
    auto hosted = std::make_unique<Hosted>();
    hosted->child = std::make_unique<base::Child>(std::move(*child));
    if (auto fed = hosted->child->write_stdin(p.runtime.yaml, std::chrono::seconds(5)); !fed)
      return envelope(500, fed.error().text);
    hosted->child->close_stdin();
    for (auto stream : {base::Child::Stream::kOut, base::Child::Stream::kErr}) {
      auto fd = hosted->child->take(stream);
      hosted->readers.emplace_back([this, fd = std::make_shared<base::UniqueFd>(std::move(fd))] { pump(fd->get()); });
    }
    hosted->owner_sid = caller;
    hosted->token = p.proposed_session_token;
    hosted->generation = ++generation_;
    hosted->started_at = now_ms();
    updated_at_ = hosted->started_at;
    hosted_ = std::move(hosted);
    add_log(fmt::format("[service] core started, generation {}", generation_));
    return envelope(0, "started", ipc::write_start_result({{generation_}, {}}));
  }

  void pump(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        add_log(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
    if (!pending.empty()) add_log(pending);
  }

  void add_log(std::string line) {
    std::lock_guard guard(log_lock_);
    log_.push_back(std::move(line));
    while (log_.size() > kLogLines) log_.pop_front();
  }

  // Holding lock_. A kernel that ended on its own is reaped here, so the status tells it, as the
  // real service notices its kernel's exit.
  bool kernel_runs() {
    if (!hosted_ || !hosted_->child) return false;
    auto ended = hosted_->child->wait_for(std::chrono::milliseconds(0));
    return ended && !*ended;
  }

  // Holding lock_.
  void end_kernel(const std::string& reason) {
    if (!hosted_) return;
    if (hosted_->child) {
      (void)hosted_->child->kill(SIGTERM);
      auto ended = hosted_->child->wait_for(std::chrono::seconds(5));
      if (!ended || !*ended) (void)hosted_->child->kill(SIGKILL);
      hosted_->child.reset();
    }
    for (auto& t : hosted_->readers) t.join();
    hosted_.reset();
    last_exit_ = reason;
    updated_at_ = now_ms();
    add_log("[service] core ended: " + reason);
  }

  std::filesystem::path root_;
  std::unique_ptr<platform::ServiceManager> services_;
  std::string self_digest_;
  std::mutex lock_;
  std::unique_ptr<Hosted> hosted_;
  std::uint64_t generation_ = 0;
  std::uint64_t updated_at_ = 0;
  unsigned ignored_stops_ = 0;
  std::optional<std::string> last_exit_;
  std::mutex log_lock_;
  std::deque<std::string> log_;
};

void serve(Service& service, platform::PipeStream& stream, const std::atomic<bool>& stopping) {
  // A client may keep its connection as long as the service runs; the stop cancels the wait.
  ipc::PipeStreamIo socket(stream, ipc::PipeStreamIo::Deadline::max());
  boost::system::error_code ec;
  const std::uint32_t uid = platform::unix_peer_uid(stream).value_or(static_cast<std::uint32_t>(-1));
  boost::beast::flat_buffer buffer;
  while (!stopping) {
    http::request_parser<http::string_body> parser;
    ec = base::http_read::read_capped(socket, buffer, parser, kMaxRequestBodyBytes);
    if (ec) break;
    auto& req = parser.get();
    json faults = control();
    const std::string path(req.target());
    auto listed = [&](const char* key) {
      if (!faults.contains(key) || !faults[key].is_array()) return false;
      for (const auto& p : faults[key])
        if (p == path) return true;
      return false;
    };
    if (listed("close")) break;
    if (listed("hang")) {
      while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      break;
    }
    if (faults.contains("delay_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(faults["delay_ms"].get<int>()));
    Answer a = service.handle(req, uid);
    http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
    res.set(http::field::content_type, "application/json");
    res.body() = std::move(a.body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::write(socket, res, ec);
    if (ec || !req.keep_alive()) break;
  }
}

int run() {
  base::ignore_sigpipe();
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::atomic<bool> stopping{false};
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    stopping = true;
  });

  auto paths = platform::make_linux_paths();
  auto root = install_root(*paths);
  if (!root) {
    std::fprintf(stderr, "pelk-service: %s\n", root.error().text.c_str());
    return 1;
  }
  auto services = service_manager(*paths);
  const std::string name = engine::service_ipc::service_name();
  const auto pid = static_cast<std::uint32_t>(::getpid());
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (auto created = services->create_service(name, {self.string(), "LocalSystem", kDisplayName});
      !created && created.error().code != platform::win::kServiceExists) {
    std::fprintf(stderr, "pelk-service: cannot register: %s\n", created.error().text().c_str());
    return 1;
  }
  (void)services->set_status(name, {platform::ServiceState::kStartPending, pid, 0});
  auto pipes = platform::make_unix_named_pipes(*paths);
  auto server = pipes->listen(engine::service_ipc::service_pipe());
  if (!server) {
    std::fprintf(stderr, "pelk-service: cannot serve the pipe: %s\n", server.error().text().c_str());
    (void)services->set_status(name, {platform::ServiceState::kStopped, 0, 1});
    return 1;
  }
  Service service(*root, service_manager(*paths));
  (void)services->set_status(name, {platform::ServiceState::kRunning, pid, 0});
  std::vector<std::thread> handlers;
  std::vector<platform::PipeStream*> open;  // the connections being served
  std::mutex open_lock;
  while (!stopping) {
    auto client = (*server)->accept(std::chrono::milliseconds(100));
    if (!client || !*client) continue;
    platform::PipeStream* stream = client->get();
    {
      std::lock_guard guard(open_lock);
      open.push_back(stream);
    }
    handlers.emplace_back([&, owned = std::move(*client)] {
      serve(service, *owned, stopping);
      // The stream goes with its handler, once no one can cancel it any more.
      std::lock_guard guard(open_lock);
      std::erase(open, owned.get());
    });
  }
  {
    std::lock_guard guard(open_lock);
    for (platform::PipeStream* stream : open) stream->cancel();
  }
  for (auto& t : handlers) t.join();
  service.shutdown();
  server->reset();
  (void)services->set_status(name, {platform::ServiceState::kStopped, 0, 0});
  waiter.join();
  return 0;
}

}  // namespace
}  // namespace pelk_service

int main() { return pelk_service::run(); }
