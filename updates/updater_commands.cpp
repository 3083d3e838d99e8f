#include "updates/updater_commands.h"

#include <charconv>
#include <chrono>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "transport/https_client.h"
#include "updates/installer.h"
#include "updates/minisign.h"

namespace updates {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Headers = std::vector<std::pair<std::string, std::string>>;

std::string resource_error(std::uint32_t rid) { return fmt::format("BadResource: invalid resource id {}", rid); }

std::string_view strip_v(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

// RFC 9110 token characters.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (const unsigned char c : name) {
    const bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

bool valid_header_value(std::string_view value) {
  for (const unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 300: return "Multiple Choices";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "<unknown status code>";
  }
}

// Arguments arrive from a page: one that is missing or of the wrong type (a negative time-out
// among them) is refused with the shell's invalid-argument text, which names the command.
class Args {
 public:
  Args(const json& args, std::string_view command) : args_(args), command_(command) {}

  template <typename T>
  base::Result<T> required(const char* key) const {
    const auto it = args_.find(key);
    if (it == args_.end())
      return refuse(key, fmt::format("command {} missing required key {}", command_, key));
    return read<T>(key, *it);
  }
  template <typename T>
  base::Result<std::optional<T>> optional(const char* key) const {
    const auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return std::optional<T>{};
    return std::optional<T>(TRY(read<T>(key, *it)));
  }
  std::string_view command() const { return command_; }

 private:
  template <typename T>
  base::Result<T> read(const char* key, const json& value) const {
    auto out = base::json::read<T>(value);
    if (!out) return refuse(key, out.error().text);
    return std::move(*out);
  }
  std::unexpected<base::Error> refuse(const char* key, std::string_view reason) const {
    return base::fail(base::json::invalid_args(key, command_, reason));
  }

  const json& args_;
  std::string_view command_;
};

using HeaderMap = std::map<std::string, std::string, std::less<>>;

base::Result<Headers> headers_arg(const Args& args) {
  Headers out;
  const auto given = TRY(args.optional<HeaderMap>("headers"));
  if (!given) return out;
  for (const auto& [name, value] : *given) {
    if (!valid_header_name(name)) return base::fail(std::string("invalid HTTP header name"));
    if (!valid_header_value(value)) return base::fail(std::string("failed to parse header value"));
    out.emplace_back(name, value);
  }
  return out;
}

// `event` comes first in every message, so the events are ordered objects.
void send_event(const std::shared_ptr<DownloadEventChannel>& channel, const ordered_json& event) {
  // A caller that went away does not stop the download.
  if (channel) (void)channel->send(event.dump());
}

class PackageSink final : public transport::HttpStreamSink {
 public:
  PackageSink(std::shared_ptr<DownloadEventChannel> channel, std::size_t cap,
              std::chrono::steady_clock::time_point deadline)
      : channel_(std::move(channel)), cap_(cap), deadline_(deadline) {}

  bool on_head(int status, const std::multimap<std::string, std::string>& headers) override {
    status_ = status;
    if (status < 200 || status > 299) return false;
    if (const auto it = headers.find("content-length"); it != headers.end()) length_ = announced_length(it->second);
    return true;
  }
  bool on_chunk(std::string_view piece) override {
    if (piece.empty()) return true;
    if (bytes_.size() + piece.size() > cap_) {
      over_cap_ = true;
      return false;
    }
    if (!started_) {
      started_ = true;
      send_event(channel_, {{"event", "Started"}, {"data", {{"contentLength", length_ ? ordered_json(*length_) : ordered_json(nullptr)}}}});
    }
    send_event(channel_, {{"event", "Progress"}, {"data", {{"chunkLength", piece.size()}}}});
    bytes_.append(piece);
    return true;
  }
  bool keep_going() override { return std::chrono::steady_clock::now() < deadline_; }

  int status_ = 0;
  bool over_cap_ = false;
  std::string bytes_;

 private:
  std::shared_ptr<DownloadEventChannel> channel_;
  std::size_t cap_;
  std::chrono::steady_clock::time_point deadline_;
  std::optional<std::uint64_t> length_;
  bool started_ = false;
};

// Steps shared by `download` and `download_and_install` of the updater component (not the
// `update_download` command, which is updates/download.cpp): the bytes of `release`'s package,
// verified, with the caller's extra headers and time-out.
base::Result<std::string> fetch_package(const UpdaterCommandEnv& env, const Update& release, const Args& args,
                                        const std::shared_ptr<DownloadEventChannel>& channel) {
  Headers headers = TRY(headers_arg(args));
  const auto timeout = TRY(args.optional<std::uint64_t>("timeout"));
  bool has_accept = false;
  for (const auto& header : headers) has_accept = has_accept || base::text::ascii_lower(header.first) == "accept";
  if (!has_accept) headers.emplace_back("Accept", "application/octet-stream");

  transport::HttpsClientSettings settings;
  settings.user_agent = std::string(kUserAgent);
  settings.test_trust_file = env.test_trust_file;
  if (release.proxy && !release.no_proxy) settings.proxy = release.proxy;
  auto client = transport::HttpsClient::create(std::move(settings));
  if (!client) return base::fail(client.error().text);

  // The address in the form it was read in, never the document's own spelling of it.
  const base::Url url = TRY(base::Url::parse(release.download_url));
  transport::HttpRequest request;
  request.url = url.href();
  request.headers = std::move(headers);
  const auto deadline = timeout ? std::chrono::steady_clock::now() + std::chrono::milliseconds(*timeout)
                                : std::chrono::steady_clock::time_point::max();
  PackageSink sink(channel, env.max_package_bytes, deadline);
  const auto streamed = (*client)->stream(request, sink);
  if (sink.status_ != 0 && (sink.status_ < 200 || sink.status_ > 299))
    return base::fail(fmt::format("`Download request failed with status: {} {}`", sink.status_, reason_phrase(sink.status_)));
  if (sink.over_cap_) return base::fail(fmt::format("the package is larger than {} bytes", env.max_package_bytes));
  if (!streamed) {
    if (streamed.error().detail == "stopped") return base::fail(std::string("operation timed out"));
    return base::fail(streamed.error().detail);
  }
  send_event(channel, {{"event", "Finished"}});
  TRY_STATUS(verify_update_signature(sink.bytes_, release.signature, env.config.pubkey, release.version,
                                     env.config.require_signed_version));
  return std::move(sink.bytes_);
}

base::Status install_bytes(const UpdaterCommandEnv& env, const Update& release, std::string_view bytes, bool relaunch) {
  if (env.launch == nullptr) return base::fail(std::string("no installer launch"));
  return run_installer(
      InstallerEnv{env.config, env.app_name, env.temp_parent, *env.launch, relaunch, env.before_exit, env.log}, release,
      bytes);
}

base::Result<ordered_json> run_check(const UpdaterCommandEnv& env, const Args& args, WindowResources& resources) {
  CheckOptions options;
  options.config = env.config;
  options.current = env.running_version;
  options.log = env.log;
  options.headers = TRY(headers_arg(args));
  if (const auto timeout = TRY(args.optional<std::uint64_t>("timeout")))
    options.timeout = std::chrono::milliseconds(*timeout);
  if (const auto proxy = TRY(args.optional<std::string>("proxy"))) {
    TRY(base::Url::parse(*proxy));
    options.proxy = transport::ProxySettings{*proxy, std::nullopt};
  }
  options.target = TRY(args.optional<std::string>("target"));
  options.test_trust_file = env.test_trust_file;
  TRY_STATUS(build_updater(options));
  std::optional<Update> found = TRY(check_for_update(options));
  if (!found) return ordered_json(nullptr);
  std::optional<std::string> date;
  if (found->date) {
    auto text = rfc3339_text(*found->date);
    if (!text) return base::fail(std::string("Failed to format date"));
    date = std::move(*text);
  }
  ordered_json out;
  out["rid"] = nullptr;
  out["currentVersion"] = found->current_version;
  out["version"] = found->version;
  out["date"] = date ? ordered_json(*date) : ordered_json(nullptr);
  out["body"] = found->notes ? ordered_json(*found->notes) : ordered_json(nullptr);
  out["rawJson"] = found->raw;
  // Stored only once every step succeeded, so a failed check leaves nothing behind.
  out["rid"] = resources.add(std::move(*found));
  return out;
}

using Body = base::Result<ordered_json> (*)(const UpdaterCommandEnv&, const Args&, const UpdaterCaller&);

base::Result<ordered_json> check_body(const UpdaterCommandEnv& env, const Args& args, const UpdaterCaller& caller) {
  return run_check(env, args, *caller.resources);
}

base::Result<ordered_json> download_body(const UpdaterCommandEnv& env, const Args& args, const UpdaterCaller& caller) {
  const auto rid = TRY(args.required<std::uint32_t>("rid"));
  const Update release = *TRY(caller.resources->update(rid));
  std::string bytes = TRY(fetch_package(env, release, args, caller.on_event));
  return ordered_json(caller.resources->add(DownloadedBytes{std::move(bytes)}));
}

base::Result<ordered_json> install_body(const UpdaterCommandEnv& env, const Args& args, const UpdaterCaller& caller) {
  const auto update_rid = TRY(args.required<std::uint32_t>("updateRid"));
  const auto bytes_rid = TRY(args.required<std::uint32_t>("bytesRid"));
  const auto release = TRY(caller.resources->update(update_rid));
  const auto bytes = TRY(caller.resources->bytes(bytes_rid));
  const auto restart = TRY(args.optional<bool>("restartAfterInstall"));
  TRY_STATUS(install_bytes(env, *release, bytes->bytes, restart.value_or(true)));
  (void)caller.resources->close(bytes_rid);
  return ordered_json(nullptr);
}

// Nothing is stored: the bytes live for this command only.
base::Result<ordered_json> download_and_install_body(const UpdaterCommandEnv& env, const Args& args,
                                                     const UpdaterCaller& caller) {
  const auto rid = TRY(args.required<std::uint32_t>("rid"));
  const Update release = *TRY(caller.resources->update(rid));
  const auto restart = TRY(args.optional<bool>("restartAfterInstall"));
  const std::string bytes = TRY(fetch_package(env, release, args, caller.on_event));
  TRY_STATUS(install_bytes(env, release, bytes, restart.value_or(true)));
  return ordered_json(nullptr);
}

}  // namespace

std::uint32_t WindowResources::insert(Entry entry) {
  std::lock_guard lock(lock_);
  // Ids are never reused while the window lives, so a stale id cannot reach a newer object.
  const std::uint32_t rid = next_++;
  entries_.emplace(rid, std::move(entry));
  return rid;
}

std::uint32_t WindowResources::add(Update update) { return insert(std::make_shared<const Update>(std::move(update))); }

std::uint32_t WindowResources::add(DownloadedBytes bytes) {
  return insert(std::make_shared<const DownloadedBytes>(std::move(bytes)));
}

base::Result<std::shared_ptr<const Update>> WindowResources::update(std::uint32_t rid) const {
  std::lock_guard lock(lock_);
  const auto it = entries_.find(rid);
  if (it == entries_.end() || !std::holds_alternative<std::shared_ptr<const Update>>(it->second))
    return base::fail(resource_error(rid));
  return std::get<std::shared_ptr<const Update>>(it->second);
}

base::Result<std::shared_ptr<const DownloadedBytes>> WindowResources::bytes(std::uint32_t rid) const {
  std::lock_guard lock(lock_);
  const auto it = entries_.find(rid);
  if (it == entries_.end() || !std::holds_alternative<std::shared_ptr<const DownloadedBytes>>(it->second))
    return base::fail(resource_error(rid));
  return std::get<std::shared_ptr<const DownloadedBytes>>(it->second);
}

base::Status WindowResources::close(std::uint32_t rid) {
  std::lock_guard lock(lock_);
  if (entries_.erase(rid) == 0) return base::fail(resource_error(rid));
  return {};
}

void WindowResources::release_all() {
  std::lock_guard lock(lock_);
  entries_.clear();
}

std::size_t WindowResources::size() const {
  std::lock_guard lock(lock_);
  return entries_.size();
}

std::optional<std::uint64_t> announced_length(std::string_view value) {
  for (const unsigned char c : value)
    if (c < 0x21 || c > 0x7e) return std::nullopt;
  if (value == "+" || value == "-") return std::nullopt;
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t out = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), out);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return out;
}

base::Result<std::string> rfc3339_text(const ReleaseDate& date) {
  if (date.year < 0 || date.year > 9999 || date.offset_seconds % 60 != 0)
    return base::fail(std::string("Failed to format date"));
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day, date.hour,
                                date.minute, date.second);
  std::string_view fraction = date.fraction;
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  if (!fraction.empty()) out += fmt::format(".{}", fraction);
  if (date.offset_seconds == 0) return out + "Z";
  const int minutes = std::abs(date.offset_seconds) / 60;
  return out + fmt::format("{}{:02}:{:02}", date.offset_seconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

base::Status verify_update_signature(std::string_view package, std::string_view signature, std::string_view pubkey,
                                     std::string_view expected_version, bool require_signed_version) {
  const std::string key_text = TRY(decode_base64_text(pubkey));
  const MinisignPublicKey key = TRY(parse_minisign_public_key(key_text));
  const std::string signature_text = TRY(decode_base64_text(signature));
  const MinisignSignature sig = TRY(parse_minisign_signature(signature_text));
  TRY_STATUS(minisign_verify(
      key, sig, base::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(package.data()), package.size())));
  const auto signed_text = signed_version_field(sig.trusted_comment);
  if (!signed_text) {
    if (!require_signed_version) return {};
    return base::fail(std::string(
        "The update signature does not specify the version it was signed for, which `requireSignedVersion` requires. "
        "Re-sign and re-publish this release, or disable `requireSignedVersion`."));
  }
  const auto signed_version = parse_semver(strip_v(*signed_text));
  const auto expected = parse_semver(strip_v(expected_version));
  const bool same = signed_version && expected ? *signed_version == *expected : *signed_text == expected_version;
  if (!same)
    return base::fail(fmt::format(
        "The update was signed for version {} but the update endpoint announced version {}. The endpoint response may "
        "have been tampered with to force installing a different release.",
        *signed_text, expected_version));
  return {};
}

std::optional<UpdaterCommandBody> updater_command_body(std::shared_ptr<const UpdaterCommandEnv> env,
                                                      std::string_view name, nlohmann::json args,
                                                      UpdaterCaller caller) {
  Body body = nullptr;
  if (name == "check") body = check_body;
  else if (name == "download") body = download_body;
  else if (name == "install") body = install_body;
  else if (name == "download_and_install") body = download_and_install_body;
  else return std::nullopt;
  return [env = std::move(env), name = std::string(name), args = std::move(args), caller = std::move(caller), body] {
    return body(*env, Args(args, name), caller);
  };
}

std::optional<std::future<base::Result<ordered_json>>> dispatch_updater_command(
    std::shared_ptr<const UpdaterCommandEnv> env, std::string_view name, json args, UpdaterCaller caller) {
  auto body = updater_command_body(std::move(env), name, std::move(args), std::move(caller));
  if (!body) return std::nullopt;
  return std::async(std::launch::async, std::move(*body));
}

}  // namespace updates
