#include "engine/service_ipc/pipe_client.h"

namespace engine::service_ipc {

namespace {

std::string header_value(std::string_view v) { return std::string(v); }

bool is_local_system(std::string_view account) {
  std::string folded(account);
  for (char& ch : folded)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return folded == "localsystem" || folded == "nt authority\\system";
}

template <class F>
auto typed_request(const ServiceLink& link, Method method, std::string path, const ClientCredentials& credentials,
                   const std::optional<SessionRef>& session, const Json& payload,
                   std::optional<std::chrono::milliseconds> timeout, F&& read_data)
    -> decltype(decode_response(std::string_view{}, read_data)) {
  auto client = TRY(link.connect());
  PipeRequest request;
  request.method = method;
  request.path = std::move(path);
  request.headers = {{header_value(kHeaderProtocol), header_value(kProtocolText)}};
  request.json_body = encode_envelope(credentials, session, payload);
  request.timeout = timeout;
  auto answer = TRY(client->send(request));
  return decode_response(answer.body, read_data);
}

}  // namespace

base::Status verify_pipe_server_process(platform::ServiceManager& services, std::uint32_t pid) {
  const std::string name = service_name();
  auto status = services.query_status(name);
  if (!status) {
    if (status.error().code == platform::win::kServiceDoesNotExist)
      return base::fail(std::string(kServiceQueryFailed) + name);
    return base::fail(std::string(kScmConnectFailed));
  }
  auto config = services.query_config(name);
  if (!config) return base::fail(std::string(kServiceConfigFailed) + name);
  const bool running = status->state == platform::ServiceState::kRunning && status->process_id != 0;
  if (pid == 0 || !running || status->process_id != pid || config->account.empty() || !is_local_system(config->account))
    return base::fail(std::string(kServerMismatch));
  return {};
}

ServiceLink::ServiceLink(platform::NamedPipes& pipes, platform::ServiceManager& services, TransportSettings settings)
    : pipes_(pipes), services_(services), settings_(settings) {}

base::Result<std::unique_ptr<PipeHttpClient>> ServiceLink::connect() const {
  platform::ServiceManager& services = services_;
  auto client = std::make_unique<PipeHttpClient>(
      pipes_, service_pipe(),
      [&services](std::uint32_t pid) { return verify_pipe_server_process(services, pid); }, settings_);
  PipeRequest probe;
  probe.method = Method::kGet;
  probe.path = "/magic";
  probe.headers = {{header_value(kHeaderMagic), header_value(kPeerProofSentence)}};
  // Any answer means the service is there; what it thinks of us shows in the next request.
  if (auto answer = client->send(probe); !answer)
    return base::fail(std::string(kConnectFailedPrefix) + answer.error().text);
  return client;
}

bool ServiceLink::service_stopped() const {
  auto status = services_.query_status(service_name());
  if (!status) return status.error().code == platform::win::kServiceDoesNotExist;
  return status->state == platform::ServiceState::kStopped;
}

base::Result<Response<ServiceStatusSnapshot>> ServiceLink::get_service_status(const ClientCredentials& credentials) const {
  return typed_request(*this, Method::kGet, "/status", credentials, std::nullopt, nullptr, std::nullopt,
                       read_status_snapshot);
}

base::Result<Response<NoData>> ServiceLink::stop_hosted_core(const ClientCredentials& credentials,
                                                             const std::optional<SessionRef>& session) const {
  return typed_request(*this, Method::kDelete, "/clash/stop", credentials, session, nullptr, kLongRequestTimeout,
                       read_no_data);
}

base::Result<Response<StartClashResult>> ServiceLink::start_hosted_core(const ClientCredentials& credentials,
                                                                        const StartPayload& payload) const {
  return typed_request(*this, Method::kPost, "/clash/start", credentials, std::nullopt, write_start_payload(payload),
                       kLongRequestTimeout, read_start_result);
}

base::Result<Response<LogLines>> ServiceLink::get_hosted_core_logs(const ClientCredentials& credentials) const {
  return typed_request(*this, Method::kGet, "/clash/logs", credentials, std::nullopt, nullptr, std::nullopt,
                       read_log_lines);
}

base::Result<Response<ProtocolInfo>> ServiceLink::query_protocol() const {
  auto client = TRY(connect());
  PipeRequest request;
  request.method = Method::kGet;
  request.path = "/version";
  request.headers = {{header_value(kHeaderMagic), header_value(kPeerProofSentence)}};
  auto answer = TRY(client->send(request));
  return decode_response(answer.body, read_protocol_info);
}

base::Result<Response<InstallationStatus>> ServiceLink::query_installation(const std::vector<CoreRecord>& cores) const {
  auto client = TRY(connect());
  PipeRequest request;
  request.method = Method::kPost;
  request.path = "/installation";
  request.headers = {{header_value(kHeaderProtocol), header_value(kProtocolText)},
                     {header_value(kHeaderMagic), header_value(kPeerProofSentence)},
                     {header_value(kHeaderDigest), "false"}};
  request.json_body = encode_core_records(cores);
  request.timeout = kLongRequestTimeout;
  auto answer = TRY(client->send(request));
  return decode_response(answer.body, read_installation_status);
}

}  // namespace engine::service_ipc
