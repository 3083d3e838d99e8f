/*
 * Starts a throwaway kernel process on a cut-down configuration, asks its local HTTP controller
 * for line delays, and takes it down again. start_probe_kernel builds the test configuration, has
 * the kernel check it, spawns the process, feeds it the text over stdin and polls the controller
 * until it answers. The resulting ProbeSession owns the process, its log threads and the work
 * directory. request_kernel_delay works from an address and a secret alone, so it holds no
 * session, and the caller keeps one alive meanwhile. Both look at the caller's stale predicate
 * between steps and waits; an empty predicate never calls the work off.
 */
#include "lines/test_kernel.h"

#include <array>
#include <chrono>
#include <system_error>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/json.h"
#include "engine/controller.h"
#include "engine/kernel_config.h"
#include "engine/kernel_log.h"
#include "engine/runtime_config.h"
#include "lines/latency_constants.h"

namespace lines {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

// The steady clock keeps a change of the system time from distorting the result. Fractions are
// cut, so 1.9 ms counts as 1.
std::uint64_t elapsed_ms(Steady::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - since).count());
}

// Filesystem errors are dropped because this runs in destructors, which have no way to report them
// and must not throw.
void remove_tree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Percent-encodes each byte outside the unreserved URL characters, so a proxy name can't add a
// path segment or a query parameter. UTF-8 text is encoded byte by byte.
std::string escape_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters for bytes from 0x80 up: as a negative char the shift below would
  // index before kHex. Byte 0xE6 gives 14 and 6, hence "%E6".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The curl write callback for request_kernel_delay. Returning fewer bytes than were offered makes
// curl abort the transfer, so an answer over the cap ends as a transport failure instead of
// growing the string further.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t n = size * count;
  if (body->size() + n > kDelayAnswerCapBytes) return 0;
  body->append(data, n);
  return n;
}

struct Easy {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    if (headers != nullptr) curl_slist_free_all(headers);
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

// Takes the easy handle out of the multi handle before cleaning up, the order curl asks for.
// `added` stays null until the handle has really been added, so an early return removes nothing.
struct Multi {
  CURLM* handle = curl_multi_init();
  CURL* added = nullptr;
  ~Multi() {
    if (added != nullptr) curl_multi_remove_handle(handle, added);
    if (handle != nullptr) curl_multi_cleanup(handle);
  }
};

}  // namespace

ProbeSession::ProbeSession(fs::path work_dir, std::string address, std::string secret, std::string first_proxy)
    : work_dir_(std::move(work_dir)),
      address_(std::move(address)),
      secret_(std::move(secret)),
      first_proxy_(std::move(first_proxy)) {}

ProbeSession::~ProbeSession() {
  stop();
  remove_tree(work_dir_);
}

// The lock is needed because stop() may take the child away on another thread. A kernel that has
// exited by itself also gives nothing.
std::optional<int> ProbeSession::pid() {
  std::lock_guard lock(child_lock_);
  if (!child_ || !child_->running()) return std::nullopt;
  return child_->pid();
}

void ProbeSession::stop() {
  // The child is moved out under the lock and killed outside it, so pid() isn't blocked during the
  // wait. A second call finds child_ empty and skips the kill.
  std::optional<base::Child> child;
  {
    std::lock_guard lock(child_lock_);
    child.swap(child_);
  }
  if (child) {
    (void)child->kill();
    (void)child->wait_for(base::kChildReapLimit);
  }
  // The log pump ends once the kernel's pipes are closed.
  std::vector<std::thread> pump;
  {
    std::lock_guard lock(child_lock_);
    pump.swap(log_pump_);
  }
  for (auto& reader : pump)
    if (reader.joinable()) reader.join();
}

// Removes the entries but keeps the folder itself. The first entry that can't be removed ends the
// pass with its path in the error, leaving the later ones in place.
base::Status clear_latency_work(const fs::path& cache_dir) {
  const fs::path dir = cache_dir / kLatencyFolder;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return base::fail(fmt::format("{}: {}", dir.string(), ec.message()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code removed;
    fs::remove_all(it->path(), removed);
    if (removed) return base::fail(fmt::format("{}: {}", it->path().string(), removed.message()));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished;
  // only this check tells the two apart.
  if (ec) return base::fail(fmt::format("{}: {}", dir.string(), ec.message()));
  return {};
}

// Checks the syntax only. That the text is an object with a usable first proxy is left to
// build_probe_config.
base::Result<std::string> prepare_probe_config(std::string_view config) {
  auto parsed = base::json::parse(config);
  if (!parsed) return base::fail(std::string(kProbeConfigInvalidText));
  return parsed->dump();
}

base::Result<ProbeConfig> build_probe_config(std::string_view config, std::string_view address,
                                             std::string_view secret) {
  auto doc = TRY(base::json::parse(config));
  if (!doc.is_object()) return base::fail(std::string(kProbeConfigInvalidText));
  doc["mixed-port"] = 0;
  doc["proxy-groups"] = base::json::Json::array();
  doc["rules"] = base::json::Json::array();
  doc["mode"] = "direct";
  doc["external-controller"] = std::string(address);
  doc["secret"] = std::string(secret);
  doc["unified-delay"] = true;
  // Indexing a missing key inserts null here, so a configuration without "proxies" fails the
  // is_array test below. The checks run from outer to inner, since each later one relies on the
  // earlier ones having held.
  const auto& proxies = doc["proxies"];
  if (!proxies.is_array() || proxies.empty() || !proxies[0].is_object() || !proxies[0].contains("name") ||
      !proxies[0]["name"].is_string()) {
    return base::fail(std::string(kProbeNoProxyText));
  }
  return ProbeConfig{doc.dump(), proxies[0]["name"].get<std::string>()};
}

base::Result<std::shared_ptr<ProbeSession>> start_probe_kernel(platform::ChildProcesses& processes,
                                                               const engine::KernelLaunch& kernel,
                                                               std::string_view config, const fs::path& work_dir,
                                                               const StalePredicate& stale,
                                                               const ProbeKernelOptions& options,
                                                               base::Random& random) {
  const auto started = Steady::now();
  std::error_code ec;
  fs::create_directories(work_dir, ec);
  if (ec) return base::fail(ec.message());
  // The kernel's log there names the lines being measured.
  fs::permissions(work_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return base::fail(ec.message());
  // From here on every failure removes the work directory (the session does it once it exists).
  struct DirGuard {
    const fs::path& dir;
    bool armed = true;
    ~DirGuard() {
      if (armed) remove_tree(dir);
    }
  } dir_guard{work_dir};

  // Opening the listener picks the port and keeps it occupied while the configuration is built and
  // tested.
  auto listener = TRY(engine::LocalListener::open());
  const std::string address = fmt::format("127.0.0.1:{}", listener.port());
  // 32 random bytes become 64 hex characters. Without random bytes the start fails rather than use
  // a predictable secret.
  std::array<std::uint8_t, 32> raw{};
  if (!random.fill(raw)) return base::fail(std::string(kProbeRandomUnavailableText));
  std::string secret = engine::hex_lower(raw);
  auto probe = TRY(build_probe_config(config, address, secret));
  engine::ConfigTestOptions test;
  test.env_add = options.env_add;
  TRY_STATUS(engine::validate_kernel_config(kernel, work_dir, probe.text, test));
  if (stale && stale()) return called_off(kProbeCancelledText);

  auto session = std::make_shared<ProbeSession>(work_dir, address, std::move(secret), probe.first_proxy);
  dir_guard.armed = false;

  base::ProcessOptions spawn;
  spawn.executable = kernel.executable.string();
  if (kernel.executable_file) spawn.executable_fd = kernel.executable_file->get();
  // The "-" goes with the piped stdin: the configuration is written there further down, not to a
  // file in the work directory.
  spawn.args = engine::build_kernel_args(false, "-", work_dir);
  spawn.env_add = options.env_add;
  spawn.stdin_mode = base::StreamMode::kPipe;
  spawn.stdout_mode = base::StreamMode::kPipe;
  spawn.stderr_mode = base::StreamMode::kPipe;
  // The port goes back just before the kernel takes it.
  { auto released = std::move(listener); }
  auto child = TRY(processes.spawn_tied(spawn));
  auto out = child.take(base::Child::Stream::kOut);
  auto err = child.take(base::Child::Stream::kErr);
  std::vector<std::thread> readers;
  auto pump = engine::start_log_pump(std::move(out), std::move(err), work_dir / kWorkerLogName, readers);
  // The session owns the child and whichever readers started, so a failure below ends the child
  // and joins them when the session goes.
  {
    std::lock_guard lock(session->child_lock_);
    session->child_ = std::move(child);
    session->log_pump_ = std::move(readers);
  }
  // Checked only after the readers were handed to the session: destroying a joinable std::thread
  // would terminate the program.
  if (!pump) return std::unexpected(pump.error());
  base::Status fed;
  {
    std::lock_guard lock(session->child_lock_);
    fed = session->child_->write_stdin(probe.text, options.start_limit);
    // Closed whether or not the write succeeded, so that the kernel sees the end of its input.
    session->child_->close_stdin();
  }
  if (!fed) return std::unexpected(fed.error());

  engine::ControllerEndpoint endpoint{session->address(), session->secret(), session->secret().substr(0, 16), {}};
  engine::ControllerExchange version;
  version.path = "/version";
  version.timeout = options.ready_attempt;
  if (stale && stale()) return called_off(kProbeCancelledText);
  // At least one request is made, and the limit is checked only after a failed one, so the wait
  // can overrun by about one attempt. The time counts from the entry of this function and includes
  // the configuration test.
  for (;;) {
    auto answer = engine::controller_exchange(endpoint, version);
    if (answer && answer->status >= 200 && answer->status < 300) break;
    if (Steady::now() - started > options.start_limit) return timed_out(kProbeStartTimeoutText);
    std::this_thread::sleep_for(kProbeReadyPause);
    if (stale && stale()) return called_off(kProbeCancelledText);
  }
  session->process_start_ms_ = elapsed_ms(started);
  return session;
}

std::string kernel_delay_url(std::string_view address, std::string_view name, std::string_view check_url) {
  return fmt::format("http://{}/proxies/{}/delay?url={}&expected=204&timeout={}", address, escape_segment(name),
                     escape_segment(check_url), kKernelDelayTimeoutMs);
}

base::Result<std::uint16_t> request_kernel_delay(std::string_view address, std::string_view secret,
                                                 std::string_view name, const StalePredicate& stale,
                                                 std::chrono::milliseconds limit, std::string_view check_url) {
  const std::string url = kernel_delay_url(address, name, check_url);
  // Locals are destroyed in reverse order, so declaring `easy` first lets Multi detach the handle
  // before Easy frees it.
  Easy easy;
  Multi multi;
  if (easy.handle == nullptr || multi.handle == nullptr) return base::fail(std::string(kDelayTransportText));
  std::string body;
  const std::string authorization = fmt::format("Authorization: Bearer {}", secret);
  easy.headers = curl_slist_append(nullptr, authorization.c_str());
  if (curl_easy_setopt(easy.handle, CURLOPT_URL, url.c_str()) != CURLE_OK)
    return base::fail(std::string(kProbeUrlInvalidText));
  curl_easy_setopt(easy.handle, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(easy.handle, CURLOPT_HTTPHEADER, easy.headers);
  curl_easy_setopt(easy.handle, CURLOPT_PROXY, "");
  // Keeps proxy variables in the environment from sending this loopback request, with its secret,
  // through a proxy.
  curl_easy_setopt(easy.handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy.handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy.handle, CURLOPT_NOSIGNAL, 1L);
  // Bounds the whole transfer, connecting included. To curl a value of 0 means no limit.
  curl_easy_setopt(easy.handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &body);
  if (curl_multi_add_handle(multi.handle, easy.handle) != CURLM_OK)
    return base::fail(std::string(kDelayTransportText));
  multi.added = easy.handle;

  int running = 1;
  while (running > 0) {
    if (curl_multi_perform(multi.handle, &running) != CURLM_OK) return base::fail(std::string(kDelayTransportText));
    if (running == 0) break;
    // Wakes early on socket activity, else after kDelayStaleCheck, which bounds how long a
    // cancellation goes unnoticed.
    curl_multi_poll(multi.handle, nullptr, 0, static_cast<int>(kDelayStaleCheck.count()), nullptr);
    if (stale && stale()) return called_off(kProbeCancelledText);
  }
  CURLcode code = CURLE_OK;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.handle, &left)) {
    if (message->msg == CURLMSG_DONE) code = message->data.result;
  }
  // Cancellation wins over a result that has already arrived, so a stale measurement reports
  // neither a delay nor another error.
  if (stale && stale()) return called_off(kProbeCancelledText);
  if (code == CURLE_OPERATION_TIMEDOUT) return timed_out(kDelayTimeoutText);
  if (code != CURLE_OK) return base::fail(std::string(kDelayTransportText));
  long status = 0;
  curl_easy_getinfo(easy.handle, CURLINFO_RESPONSE_CODE, &status);
  // The kernel's own timeout answer gets the same text as a local one, so callers see one kind of
  // timeout.
  if (status == 504) return timed_out(kDelayTimeoutText);
  if (status < 200 || status > 299) return base::fail(std::string(kDelayStatusText));
  auto doc = base::json::parse(body);
  if (!doc) return base::fail(std::string(kDelayBodyText));
  if (!doc->is_object() || !doc->contains("delay")) return base::fail(std::string(kDelayValueText));
  const auto& delay = (*doc)["delay"];
  // A JSON number with a fraction part is refused even when it is whole: 12 passes, 12.0 doesn't.
  if (!delay.is_number_integer()) return base::fail(std::string(kDelayValueText));
  const auto value = delay.get<std::int64_t>();
  // The range also makes the narrowing below lossless, as 9999 fits in 16 bits.
  if (value <= 0 || value >= 10000) return base::fail(std::string(kDelayValueText));
  return static_cast<std::uint16_t>(value);
}

}  // namespace lines
