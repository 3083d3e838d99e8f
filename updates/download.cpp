#include "updates/download.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/text.h"
#include "base/url.h"
#include "operator/constants.h"
#include "transport/https_client.h"
#include "updates/cache.h"
#include "updates/download_url.h"

namespace updates {
namespace {

using Clock = std::chrono::steady_clock;

// The download was called off: told apart from every failure by its kind, not by its wording.
std::unexpected<base::Error> cancelled() { return base::fail(base::ErrorKind::kCancelled, std::string(kCancelledText)); }
bool is_cancelled(const base::Error& error) { return error.kind == base::ErrorKind::kCancelled; }

// An exact body length: digits only, nothing else; anything else announces no size.
std::optional<std::uint64_t> exact_body_length(const std::multimap<std::string, std::string>& headers) {
  const auto it = headers.find("content-length");
  if (it == headers.end() || it->second.empty() || it->second.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : it->second) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Only absolute targets and targets on the same origin ("/path") are understood; anything else
// is a redirect that is not followed.
std::optional<base::Url> redirect_target(const base::Url& from, const std::string& location) {
  if (location.starts_with("/") && !location.starts_with("//")) {
    auto url = base::Url::parse(from.origin() + location);
    if (url) return *url;
    return std::nullopt;
  }
  auto url = base::Url::parse(location);
  if (!url) return std::nullopt;
  return *url;
}

// Receives one answer: decides on its head, gathers its body, and ends every wait on the
// cancel or on the wait's limit.
class AttemptSink final : public transport::HttpStreamSink {
 public:
  AttemptSink(const AttemptEnv& env, int attempt) : env_(env), attempt_(attempt), started_(Clock::now()) {}

  bool on_head(int status, const std::multimap<std::string, std::string>& headers) override {
    head_seen_ = true;
    if (status >= 300 && status < 400) {
      const auto location = headers.find("location");
      if (location != headers.end()) {
        redirect_ = location->second;
        return false;
      }
    }
    if (status >= 400 && status <= 599) return stop(kServiceUnavailableText);
    total_ = exact_body_length(headers);
    if (total_ && *total_ > env_.limits.max_bytes) return stop(kAnnouncedTooLargeText);
    // With a size announced the block is taken whole at once and never moves.
    if (total_ && !buffer_.reserve(static_cast<std::size_t>(*total_))) return stop(kTooLargeText);
    send("downloading", 0, 0.0);
    last_event_ = last_chunk_ = Clock::now();
    bytes_at_event_ = 0;
    return true;
  }

  bool on_chunk(std::string_view bytes) override {
    if (env_.cancel.raised()) return stop(cancelled().error());
    last_chunk_ = Clock::now();
    if (buffer_.size() + bytes.size() > env_.limits.max_bytes) return stop(kTooLargeText);
    if (!buffer_.append(bytes)) return stop(kTooLargeText);
    const auto now = Clock::now();
    if (now - last_event_ >= env_.limits.progress_interval) {
      const double seconds = std::chrono::duration<double>(now - last_event_).count();
      speed_ = static_cast<double>(buffer_.size() - bytes_at_event_) / seconds;
      send("downloading", buffer_.size(), speed_);
      bytes_at_event_ = buffer_.size();
      last_event_ = now;
    }
    return true;
  }

  bool keep_going() override {
    if (env_.cancel.raised()) return stop(cancelled().error());
    const auto now = Clock::now();
    if (!head_seen_) {
      if (now - started_ > env_.limits.connect + env_.limits.head) return stop(kConnectFailedText);
    } else if (now - last_chunk_ > env_.limits.chunk) {
      return stop(kStalledText);
    }
    return true;
  }

  // The attempt's result once the exchange is over.
  base::Result<PackageBuffer> finish(const std::expected<int, transport::HttpFailure>& outcome) {
    if (reason_) return std::unexpected(*reason_);
    if (!outcome) {
      if (outcome.error().kind == transport::HttpFailureKind::kWhileReading) return fail_text(kInterruptedText);
      return fail_text(kConnectFailedText);
    }
    const std::size_t got = buffer_.size();
    if (got == 0 || (total_ && *total_ != got)) return fail_text(kIncompleteText);
    send("verifying", got, speed_.value_or(0.0), got);
    return std::move(buffer_);
  }

  const std::optional<std::string>& redirect() const { return redirect_; }

 private:
  bool stop(std::string_view reason) { return stop(base::Error(std::string(reason))); }
  bool stop(base::Error reason) {
    if (!reason_) reason_ = std::move(reason);
    return false;
  }
  void send(std::string_view stage, std::uint64_t downloaded, std::optional<double> speed,
            std::optional<std::uint64_t> total_override = std::nullopt) {
    env_.events.send(progress_event(env_.release.version, stage, downloaded, total_override ? total_override : total_,
                                    speed, attempt_));
  }

  const AttemptEnv& env_;
  const int attempt_;
  const Clock::time_point started_;
  bool head_seen_ = false;
  std::optional<base::Error> reason_;
  std::optional<std::string> redirect_;
  std::optional<std::uint64_t> total_;
  PackageBuffer buffer_;
  Clock::time_point last_event_{};
  Clock::time_point last_chunk_{};
  std::size_t bytes_at_event_ = 0;
  std::optional<double> speed_;
};

base::Result<std::shared_ptr<transport::HttpsClient>> download_client(const AttemptEnv& env) {
  transport::HttpsClientSettings settings;
  settings.default_headers = {{std::string(op::kPlatformHeader), std::string(kTarget)}};
  settings.connect_timeout = env.limits.connect;
  settings.exchange_timeout = std::chrono::milliseconds(0);
  settings.test_trust_file = env.test_trust_file;
  settings.test_connect_to = env.test_connect_to;
  if (env.release.proxy && !env.release.no_proxy) {
    if (!transport::normalize_proxy_url(env.release.proxy->url)) return base::fail(std::string(kDownloadProxyText));
    settings.proxy = env.release.proxy;
  }
  auto client = transport::HttpsClient::create(std::move(settings));
  if (!client) return base::fail(std::string(kDownloadClientText));
  return std::move(*client);
}

// Sends the final event of a download that had begun.
void send_end(const DownloadDeps& deps, const Update& release, const base::Error& error) {
  deps.events.send(progress_event(release.version, is_cancelled(error) ? "cancelled" : "error", 0, std::nullopt,
                                  0.0, 0));
}

}  // namespace

PackageBuffer::PackageBuffer(PackageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

PackageBuffer& PackageBuffer::operator=(PackageBuffer&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

PackageBuffer::~PackageBuffer() { std::free(data_); }

bool PackageBuffer::reserve(std::size_t bytes) {
  if (bytes <= capacity_) return true;
  // A large block is grown by remapping its pages, never by copying them into a second block.
  void* grown = std::realloc(data_, bytes);
  if (grown == nullptr) return false;
  data_ = static_cast<char*>(grown);
  capacity_ = bytes;
  return true;
}

bool PackageBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return true;
  if (size_ + bytes.size() > capacity_ && !reserve(std::max(size_ + bytes.size(), capacity_ * 2))) return false;
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return true;
}

std::vector<std::string> download_candidates(const Update& release) {
  // Every address goes on in the form it was judged in: the HTTP client reads a text the URL
  // parser took otherwise ("https://a.example\\@127.0.0.1/") as another host.
  std::vector<std::string> out;
  if (auto url = base::Url::parse(release.download_url); url && check_signed_download_url(*url))
    out.push_back(url->href());
  const auto mirrors = release.raw.is_object() ? release.raw.find("mirrors") : release.raw.end();
  if (!release.raw.is_object() || mirrors == release.raw.end() || !mirrors->is_array()) return out;
  for (std::size_t i = 0; i < mirrors->size() && i < kMaxMirrors; ++i) {
    const auto& element = (*mirrors)[i];
    if (!element.is_string()) continue;
    auto url = base::Url::parse(element.get<std::string>());
    if (!url || !check_signed_download_url(*url)) continue;
    std::string text = url->href();
    if (std::find(out.begin(), out.end(), text) != out.end()) continue;
    out.push_back(std::move(text));
  }
  return out;
}

nlohmann::json progress_event(std::string_view version, std::string_view stage, std::uint64_t downloaded,
                              std::optional<std::uint64_t> total, std::optional<double> speed, int attempt) {
  // nlohmann::json keeps object keys sorted, which is the order the event's text lists them in.
  nlohmann::json event = nlohmann::json::object();
  event["version"] = std::string(version);
  event["stage"] = std::string(stage);
  event["downloaded"] = downloaded;
  event["total"] = total ? nlohmann::json(*total) : nlohmann::json(nullptr);
  event["speed"] = speed && std::isfinite(*speed) ? nlohmann::json(*speed) : nlohmann::json(nullptr);
  event["attempt"] = attempt;
  return event;
}

base::Result<PackageBuffer> download_attempt(const AttemptEnv& env, const std::string& first_url, int attempt) {
  const auto client = TRY(download_client(env));
  std::vector<std::string> visited{first_url};
  for (;;) {
    if (env.cancel.raised()) return cancelled();
    AttemptSink sink(env, attempt);
    transport::HttpRequest request;
    request.url = visited.back();
    const auto outcome = client->stream(request, sink);
    if (!sink.redirect()) return sink.finish(outcome);
    const auto from = base::Url::parse(visited.back());
    const auto target = from ? redirect_target(*from, *sink.redirect()) : std::nullopt;
    // A redirect that is not followed is no package: its own answer is never taken for one.
    if (visited.size() > kMaxRedirects || !target || !check_signed_download_url(*target))
      return fail_text(kConnectFailedText);
    visited.push_back(target->href());
  }
}

base::Status update_download(const DownloadDeps& deps, const std::optional<std::string>& version) {
  const UpdateTask task = TRY(UpdateTask::begin(deps.state));
  std::optional<PendingUpdate> pending;
  {
    std::lock_guard lock(deps.state.pending_lock);
    pending = deps.state.pending;
  }
  if (!pending || !pending->release) return fail_text(kCheckFirstText);
  const Update& release = *pending->release;
  if (version && *version != release.version) return fail_text(kVersionChangedText);
  if (base::text::trim(release.signature).empty()) return fail_text(kManualInstallText);
  const UpdateCache cache = TRY(UpdateCache::open(deps.paths));
  if (pending->package && cache.load_verified(deps.trust, release.version, release.signature)) return {};

  auto cancel = std::make_shared<CancelSignal>();
  {
    std::lock_guard lock(deps.state.cancel_lock);
    deps.state.cancel = cancel;
  }
  const auto fetch_and_store = [&]() -> base::Status {
    const std::vector<std::string> candidates = download_candidates(release);
    const AttemptEnv env{release, deps.limits, *cancel, deps.events, deps.test_trust_file, deps.test_connect_to};
    std::optional<PackageBuffer> package;
    int fetched_by = 0;
    std::string last_failure(kConnectFailedText);
    const int n = static_cast<int>(candidates.size());
    for (int pass = 1; pass <= kDownloadPasses && !package; ++pass) {
      for (int p = 1; p <= n; ++p) {
        if (cancel->raised()) return cancelled();
        const int attempt = n * (pass - 1) + p;
        auto got = download_attempt(env, candidates[static_cast<std::size_t>(p - 1)], attempt);
        if (got) {
          package = std::move(*got);
          fetched_by = attempt;
          break;
        }
        if (is_cancelled(got.error())) return cancelled();
        last_failure = got.error().text;
      }
      if (!package && pass < kDownloadPasses && cancel->wait_for(deps.limits.pause)) return cancelled();
    }
    if (!package) return base::fail(last_failure);
    TRY_STATUS(verify_package(deps.trust, base::crypto::as_bytes(package->view()), release.signature, release.version));
    if (cancel->raised()) return cancelled();
    TRY_STATUS(cache.store_package(package->view(), release.version));
    if (cancel->raised()) {
      cache.clear();
      return cancelled();
    }
    const std::size_t size = package->size();
    {
      std::lock_guard lock(deps.state.pending_lock);
      deps.state.pending = PendingUpdate{pending->release, cache.package_path()};
    }
    deps.events.send(progress_event(release.version, "ready", size, size, 0.0, fetched_by));
    return {};
  };
  base::Status result;
  // The package is verified on this worker too: a worker that fails on the way is the verification
  // task that did not finish, and the windows still hear that the download ended.
  try {
    result = fetch_and_store();
  } catch (...) {
    result = fail_text(kVerifyTaskText);
  }
  {
    std::lock_guard lock(deps.state.cancel_lock);
    if (deps.state.cancel == cancel) deps.state.cancel.reset();
  }
  if (!result) send_end(deps, release, result.error());
  return result;
}

base::Status update_cancel(Updates& state) {
  std::shared_ptr<CancelSignal> cancel;
  {
    std::lock_guard lock(state.cancel_lock);
    cancel = state.cancel;
  }
  if (cancel) cancel->raise();
  return {};
}

}  // namespace updates
