#include "updates/release.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/text.h"
#include "base/url.h"
#include "updates/constants.h"

namespace updates {
namespace {

using nlohmann::json;

constexpr std::string_view kSection = "plugins.updater";

// The value under `key` or its kebab-case alias; both given is a key given twice.
base::Result<const json*> field(const json& obj, std::string_view key, std::string_view alias) {
  const auto a = obj.find(std::string(key));
  const auto b = alias.empty() ? obj.end() : obj.find(std::string(alias));
  if (a != obj.end() && b != obj.end()) return base::fail(fmt::format("duplicate field `{}`", key));
  if (a != obj.end()) return &*a;
  if (b != obj.end()) return &*b;
  return static_cast<const json*>(nullptr);
}

base::Status read_flag(const json& obj, std::string_view key, std::string_view alias, bool& out) {
  const json* value = TRY(field(obj, key, alias));
  if (value == nullptr) return {};
  if (!value->is_boolean()) return base::fail(fmt::format("invalid type for `{}`: expected a boolean", key));
  out = value->get<bool>();
  return {};
}

base::Status read_windows(const json& windows, UpdaterConfig& config) {
  if (windows.is_null()) return {};
  if (!windows.is_object()) return base::fail(std::string("invalid type for `windows`: expected an object"));
  if (const json* mode = TRY(field(windows, "installMode", "install-mode"))) {
    const std::string text = mode->is_string() ? mode->get<std::string>() : "";
    if (text == "basicUi") config.install_mode = InstallMode::kBasicUi;
    else if (text == "quiet") config.install_mode = InstallMode::kQuiet;
    else if (text == "passive") config.install_mode = InstallMode::kPassive;
    else return base::fail(std::string("unknown variant for `installMode`, expected one of `basicUi`, `quiet`, `passive`"));
  }
  if (const json* args = TRY(field(windows, "installerArgs", "installer-args"))) {
    if (!args->is_array()) return base::fail(std::string("invalid type for `installerArgs`: expected a list"));
    for (const json& arg : *args) {
      if (!arg.is_string()) return base::fail(std::string("invalid type for `installerArgs`: expected texts"));
      config.installer_args.push_back(arg.get<std::string>());
    }
  }
  return {};
}

base::Result<UpdaterConfig> read_config(const json& updater) {
  if (!updater.is_object()) return base::fail(std::string("invalid type: expected an object"));
  UpdaterConfig config;
  if (const auto it = updater.find("endpoints"); it != updater.end()) {
    if (!it->is_array()) return base::fail(std::string("invalid type for `endpoints`: expected a list"));
    for (const json& endpoint : *it) {
      if (!endpoint.is_string()) return base::fail(std::string("invalid type for `endpoints`: expected URL texts"));
      const std::string text = endpoint.get<std::string>();
      if (auto url = base::Url::parse(text); !url)
        return base::fail(fmt::format("invalid endpoint `{}`: {}", text, url.error().text));
      config.endpoints.push_back(text);
    }
  }
  const auto pubkey = updater.find("pubkey");
  if (pubkey == updater.end()) return base::fail(std::string("missing field `pubkey`"));
  if (!pubkey->is_string()) return base::fail(std::string("invalid type for `pubkey`: expected a text"));
  config.pubkey = pubkey->get<std::string>();
  if (const auto it = updater.find("windows"); it != updater.end()) TRY_STATUS(read_windows(*it, config));
  TRY_STATUS(read_flag(updater, "dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol",
                       config.insecure_transport));
  TRY_STATUS(read_flag(updater, "dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs",
                       config.accept_invalid_certs));
  TRY_STATUS(read_flag(updater, "dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames",
                       config.accept_invalid_hostnames));
  TRY_STATUS(read_flag(updater, "allowDowngrades", "allow-downgrades", config.allow_downgrades));
  TRY_STATUS(read_flag(updater, "requireSignedVersion", "require-signed-version", config.require_signed_version));
  return config;
}

std::optional<std::string> optional_text(const json& doc, std::string_view key) {
  const auto it = doc.find(std::string(key));
  if (it == doc.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
}

base::Status expect_text_or_null(const json& doc, std::string_view key) {
  const auto it = doc.find(std::string(key));
  if (it != doc.end() && !it->is_null() && !it->is_string())
    return base::fail(fmt::format("invalid type for `{}`: expected a text", key));
  return {};
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string encode_version(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x1F || b == 0x7F || c == '+') out += fmt::format("%{:02X}", b);
    else out += c;
  }
  return out;
}

int digits(std::string_view s, std::size_t at, std::size_t count, bool& ok) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') {
      ok = false;
      return 0;
    }
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// A proxy as the log shows it: scheme, host and port, never a user name or password.
std::string shown_proxy(const std::string& url) {
  const auto parsed = base::Url::parse(url);
  if (!parsed) return "(unreadable)";
  std::string out = parsed->scheme() + "://" + parsed->host().value_or("");
  if (parsed->port()) out += fmt::format(":{}", *parsed->port());
  return out;
}

// The release as it was read, for the log.
std::string describe_release(const ReleaseInfo& release) {
  json out{{"version", release.version.text()},
           {"notes", release.notes ? json(*release.notes) : json(nullptr)},
           {"pub_date", release.date ? json(format_release_date(*release.date)) : json(nullptr)}};
  if (release.platforms) {
    json platforms = json::object();
    for (const auto& [key, entry] : *release.platforms)
      platforms[key] = json{{"url", entry.url}, {"signature", entry.signature}};
    out["platforms"] = std::move(platforms);
  } else {
    out["url"] = release.single.url;
    out["signature"] = release.single.signature;
  }
  return out.dump();
}

}  // namespace

base::Result<UpdaterConfig> read_updater_settings(const json& updater) {
  auto config = read_config(updater);
  if (!config) return base::fail(fmt::format("failed to read `{}`: {}", kSection, config.error().text));
  if (!config->insecure_transport) {
    for (const std::string& endpoint : config->endpoints) {
      if (base::Url::parse(endpoint)->scheme() != "https")
        return base::fail(fmt::format("failed to read `{}`: The configured updater endpoint must use a secure "
                                      "protocol like `https`.",
                                      kSection));
    }
  }
  return config;
}

base::Result<ReleaseDate> parse_rfc3339(std::string_view s) {
  ReleaseDate d;
  bool ok = s.size() >= 20 && s[4] == '-' && s[7] == '-' && (s[10] == 'T' || s[10] == 't' || s[10] == ' ') &&
            s[13] == ':' && s[16] == ':';
  d.year = digits(s, 0, 4, ok);
  d.month = digits(s, 5, 2, ok);
  d.day = digits(s, 8, 2, ok);
  d.hour = digits(s, 11, 2, ok);
  d.minute = digits(s, 14, 2, ok);
  d.second = digits(s, 17, 2, ok);
  std::size_t at = 19;
  if (ok && at < s.size() && s[at] == '.') {
    ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') d.fraction += s[at++];
    ok = !d.fraction.empty();
  }
  if (ok && at < s.size() && (s[at] == 'Z' || s[at] == 'z') && at + 1 == s.size()) {
    d.offset_seconds = 0;
  } else if (ok && at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && s[at + 3] == ':') {
    const int hours = digits(s, at + 1, 2, ok);
    const int minutes = digits(s, at + 4, 2, ok);
    ok = ok && hours < 24 && minutes < 60;
    d.offset_seconds = (s[at] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
  } else {
    ok = false;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  ok = ok && d.month >= 1 && d.month <= 12 && d.day >= 1 &&
       d.day <= kDays[d.month - 1] + (d.month == 2 && leap(d.year) ? 1 : 0) && d.hour < 24 && d.minute < 60 &&
       d.second <= 60;
  if (!ok) return base::fail(fmt::format("invalid RFC 3339 time \"{}\"", s));
  return d;
}

std::string format_release_date(const ReleaseDate& d) {
  std::string fraction = d.fraction;
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  if (fraction.empty()) fraction = "0";
  const int offset = d.offset_seconds < 0 ? -d.offset_seconds : d.offset_seconds;
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:{:02}", d.year, d.month, d.day, d.hour,
                     d.minute, d.second, fraction, d.offset_seconds < 0 ? '-' : '+', offset / 3600,
                     offset / 60 % 60, offset % 60);
}

base::Result<ReleaseInfo> read_release_document(const json& doc) {
  if (!doc.is_object()) return base::fail(std::string("invalid type: expected a release object"));
  ReleaseInfo release;
  const json* version = TRY(field(doc, "version", "name"));
  if (version == nullptr) return base::fail(std::string("missing field `version`"));
  if (!version->is_string()) return base::fail(std::string("invalid type for `version`: expected a text"));
  TRY_ASSIGN(release.version, parse_semver_lenient(version->get<std::string>()));
  TRY_STATUS(expect_text_or_null(doc, "notes"));
  release.notes = optional_text(doc, "notes");
  TRY_STATUS(expect_text_or_null(doc, "pub_date"));
  if (const auto date = optional_text(doc, "pub_date")) {
    auto parsed = parse_rfc3339(*date);
    if (!parsed) return base::fail(fmt::format("invalid value for `pub_date`: {}", parsed.error().text));
    release.date = *parsed;
  }
  if (const auto it = doc.find("platforms"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return base::fail(std::string("invalid type for `platforms`: expected an object"));
    std::map<std::string, PlatformEntry> platforms;
    for (const auto& [key, entry] : it->items()) {
      if (!entry.is_object()) return base::fail(fmt::format("invalid platform entry `{}`", key));
      const auto url = entry.find("url");
      const auto signature = entry.find("signature");
      if (url == entry.end()) return base::fail(std::string("missing field `url`"));
      if (signature == entry.end()) return base::fail(std::string("missing field `signature`"));
      if (!url->is_string() || !base::Url::parse(url->get<std::string>()))
        return base::fail(fmt::format("invalid `url` for platform `{}`", key));
      if (!signature->is_string()) return base::fail(fmt::format("invalid `signature` for platform `{}`", key));
      platforms[key] = PlatformEntry{url->get<std::string>(), signature->get<std::string>()};
    }
    release.platforms = std::move(platforms);
    return release;
  }
  TRY_STATUS(expect_text_or_null(doc, "url"));
  TRY_STATUS(expect_text_or_null(doc, "signature"));
  const auto url = optional_text(doc, "url");
  if (!url) return base::fail(std::string("the `url` field was not set on the updater response"));
  if (auto parsed = base::Url::parse(*url); !parsed) return base::fail(parsed.error().text);
  const auto signature = optional_text(doc, "signature");
  if (!signature) return base::fail(std::string("the `signature` field was not set on the updater response"));
  release.single = PlatformEntry{*url, *signature};
  return release;
}

base::Result<PlatformEntry> find_platform(const ReleaseInfo& release, const std::optional<std::string>& fixed_target,
                                          const UpdaterLog& log) {
  if (!release.platforms) return release.single;
  if (fixed_target) {
    log.debug(fmt::format("Searching for updater target '{}' in release data", *fixed_target));
    const auto it = release.platforms->find(*fixed_target);
    if (it == release.platforms->end())
      return base::fail(fmt::format("the platform `{}` was not found in the response `platforms` object", *fixed_target));
    return it->second;
  }
  const std::vector<std::string> keys = {fmt::format("{}-{}-{}", kTarget, kArch, kBundleType),
                                         fmt::format("{}-{}", kTarget, kArch)};
  for (const std::string& key : keys) {
    log.debug(fmt::format("Searching for updater target '{}' in release data", key));
    if (const auto it = release.platforms->find(key); it != release.platforms->end()) return it->second;
  }
  std::string tried;
  for (const std::string& key : keys) tried += (tried.empty() ? "" : ", ") + fmt::format("\"{}\"", key);
  return base::fail(fmt::format("None of the fallback platforms `[{}]` were found in the response `platforms` object",
                                tried));
}

base::Result<std::string> endpoint_url(std::string_view endpoint_template, const SemVer& current) {
  std::string text = TRY(base::Url::parse(endpoint_template)).href();
  const std::string version = encode_version(current.text());
  for (const auto& [name, value] : {std::pair<std::string_view, std::string_view>{"current_version", version},
                                    {"target", kTarget},
                                    {"arch", kArch},
                                    {"bundle_type", kBundleType}})
    replace_all(text, fmt::format("%7B%7B{}%7D%7D", name), value);
  for (const auto& [name, value] : {std::pair<std::string_view, std::string_view>{"current_version", version},
                                    {"target", kTarget},
                                    {"arch", kArch},
                                    {"bundle_type", kBundleType}})
    replace_all(text, fmt::format("{{{{{}}}}}", name), value);
  TRY(base::Url::parse(text));
  return text;
}

base::Status build_updater(const CheckOptions& options) {
  if (options.config.endpoints.empty()) return base::fail(std::string("Updater does not have any endpoints set."));
  // Certificate and host-name checks are never relaxed by this client.
  if (options.config.accept_invalid_certs || options.config.accept_invalid_hostnames)
    return base::fail(std::string("relaxed certificate checks are not supported"));
  return {};
}

base::Result<std::optional<Update>> check_for_update(const CheckOptions& options) {
  TRY_STATUS(build_updater(options));
  transport::HttpsClientSettings settings;
  settings.user_agent = std::string(kUserAgent);
  settings.default_headers = options.headers;
  bool has_accept = false;
  for (const auto& header : options.headers) has_accept = has_accept || base::text::ascii_lower(header.first) == "accept";
  if (!has_accept) settings.default_headers.emplace_back("Accept", "application/json");
  settings.exchange_timeout = options.timeout;
  settings.test_trust_file = options.test_trust_file;
  if (!options.no_proxy) settings.proxy = options.proxy;
  auto client = transport::HttpsClient::create(std::move(settings));
  if (!client) return base::fail(client.error().text);
  const UpdaterLog log(options.log);
  if (options.no_proxy) log.debug("disabling proxy");
  else if (options.proxy) log.debug(fmt::format("using proxy {}", shown_proxy(options.proxy->url)));

  std::optional<std::string> remembered;
  std::optional<json> raw;
  std::optional<ReleaseInfo> release;
  for (const std::string& endpoint : options.config.endpoints) {
    const std::string url = TRY(endpoint_url(endpoint, options.current));
    transport::HttpRequest request;
    request.url = url;
    request.timeout = options.timeout;
    log.debug(fmt::format("checking for updates {}", url));
    auto response = (*client)->send(request, kMaxReleaseDocumentBytes);
    if (!response) {
      log.error(fmt::format("failed to check for updates: {}", response.error().detail));
      if (response.error().kind == transport::HttpFailureKind::kBeforeStatus) {
        remembered = response.error().detail;
        continue;
      }
      return base::fail(response.error().detail);
    }
    if (response->status == 204) {
      log.debug("update endpoint returned 204 No Content");
      return std::optional<Update>{};
    }
    if (response->status < 200 || response->status > 299) {
      log.error("update endpoint did not respond with a successful status code");
      continue;
    }
    json body = json::parse(response->body, nullptr, false);
    if (body.is_discarded()) return base::fail(std::string("error decoding response body: expected JSON"));
    log.debug(fmt::format("update response: {}", body.dump()));
    auto read = read_release_document(body);
    if (!read) {
      log.error(fmt::format("failed to deserialize update response: {}", read.error().text));
      remembered = read.error().text;
      continue;
    }
    log.debug(fmt::format("parsed release response {}", describe_release(*read)));
    remembered.reset();
    raw = std::move(body);
    release = std::move(*read);
    break;
  }
  if (remembered) return base::fail(*remembered);
  if (!release) return base::fail(std::string("Could not fetch a valid release JSON from the remote"));

  const bool update = options.config.allow_downgrades ? !(release->version == options.current)
                                                      : is_newer(release->version, options.current);
  const PlatformEntry entry = TRY(find_platform(*release, options.target, log));
  if (!update) return std::optional<Update>{};
  Update out;
  out.version = release->version.text();
  out.current_version = options.current.text();
  out.notes = release->notes;
  out.date = release->date;
  out.raw = std::move(*raw);
  out.download_url = entry.url;
  out.signature = entry.signature;
  out.target = options.target.value_or(std::string(kTarget));
  out.proxy = options.proxy;
  out.no_proxy = options.no_proxy;
  return std::optional<Update>(std::move(out));
}

}  // namespace updates
