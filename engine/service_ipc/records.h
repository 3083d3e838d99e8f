#pragma once
// The JSON bodies spoken with the background service, and the failure record its installer
// prints. The client writes the request records and reads the answer records.
//
// Writing: every record is built as a value document, so objects come out with their keys in
// ascending byte order; optional fields are written as null, except the envelope's `session`,
// which is left out when there is none.
// Reading: an object (or an array of the field values in declared order); unknown keys skipped, a
// repeated key refused, optional fields absent or null; the reader's texts on any fault, and no
// partial record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace engine::service_ipc {

using base::json::Json;

// ---- written by the client -------------------------------------------------------------------

struct WindowsIdentity {
  std::string sid;
  bool operator==(const WindowsIdentity&) const = default;
};
struct UnixIdentity {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  bool operator==(const UnixIdentity&) const = default;
};
using ClientIdentity = std::variant<WindowsIdentity, UnixIdentity>;

// Who asks: the owner-bound identity sent with every typed request.
struct ClientCredentials {
  ClientIdentity identity;
  std::string app_data_dir;
  std::optional<std::string> token;
  bool operator==(const ClientCredentials&) const = default;
};

struct SessionRef {
  std::uint64_t generation = 0;
  std::string token;
  bool operator==(const SessionRef&) const = default;
};

struct RuntimeAsset {
  std::string source;
  std::string destination;
  bool operator==(const RuntimeAsset&) const = default;
};

struct RemoteProvider {
  std::string destination;
  std::string url;
  bool operator==(const RemoteProvider&) const = default;
};

struct RuntimeBundle {
  std::string yaml;
  std::vector<RuntimeAsset> assets;
  std::vector<RemoteProvider> remote_providers;
  std::string core_path;
  bool operator==(const RuntimeBundle&) const = default;
};

struct ProxyDisabled {
  bool operator==(const ProxyDisabled&) const = default;
};
struct ProxyGlobal {
  std::string host;
  std::uint16_t port = 0;
  std::string bypass;
  bool operator==(const ProxyGlobal&) const = default;
};
struct ProxyPac {
  std::string url;
  bool operator==(const ProxyPac&) const = default;
};
using ProxyRequest = std::variant<ProxyDisabled, ProxyGlobal, ProxyPac>;

struct StartPayload {
  RuntimeBundle runtime;
  std::string proposed_session_token;
  std::optional<ProxyRequest> macos_proxy;  // this client never asks for one
};

struct CoreRecord {
  std::string name;
  std::optional<std::string> sha256;
  bool operator==(const CoreRecord&) const = default;
};

Json write_credentials(const ClientCredentials& credentials);
Json write_session(const SessionRef& session);
Json write_bundle(const RuntimeBundle& bundle);
Json write_proxy_request(const ProxyRequest& request);
Json write_start_payload(const StartPayload& payload);
Json write_core_record(const CoreRecord& core);

// The request body: {credentials, payload, session?}; `payload` is null or a written record.
std::string encode_envelope(const ClientCredentials& credentials, const std::optional<SessionRef>& session,
                            const Json& payload);
// The installation query's body: an array of core records.
std::string encode_core_records(const std::vector<CoreRecord>& cores);

// ---- read by the client ----------------------------------------------------------------------

struct ProtocolVersion {
  std::uint16_t epoch = 0;
  std::uint16_t revision = 0;
  bool operator==(const ProtocolVersion&) const = default;
};

struct ProtocolInfo {
  std::string build_version;
  ProtocolVersion protocol;
  std::uint16_t min_client_revision = 0;
  bool operator==(const ProtocolInfo&) const = default;
};

struct CoreAvailability {
  enum class State { kReady, kMissing, kRejected, kDigestMismatch };
  State state = State::kMissing;
  std::string reason;  // only with kRejected
  bool operator==(const CoreAvailability&) const = default;
};

struct CoreInspection {
  std::string name;
  CoreAvailability availability;
  bool operator==(const CoreInspection&) const = default;
};

struct InstallationStatus {
  std::string service_sha256;
  ProtocolInfo protocol;
  std::vector<CoreInspection> cores;
  bool core_busy = false;
  bool operator==(const InstallationStatus&) const = default;
};

struct OwnerSessionHandle {
  std::uint64_t generation = 0;
  bool operator==(const OwnerSessionHandle&) const = default;
};

struct ProxyApplyOutcome {
  enum class Status { kNotRequested, kApplied, kDirectFallback };
  Status status = Status::kNotRequested;
  std::string message;  // only with kDirectFallback
  bool operator==(const ProxyApplyOutcome&) const = default;
};

struct StartClashResult {
  OwnerSessionHandle session;
  ProxyApplyOutcome proxy_outcome;
  bool operator==(const StartClashResult&) const = default;
};

enum class HostState { kStarting, kRunning, kRecoveringCore, kRecoveringIpc, kFatal };

struct ServiceStatusSnapshot {
  bool is_active = false;
  std::optional<std::uint64_t> active_generation;
  HostState service_state = HostState::kStarting;
  std::optional<std::uint32_t> core_pid;
  std::optional<std::uint64_t> core_started_at;
  std::optional<std::string> last_core_exit_reason;
  std::uint32_t restart_count = 0;
  std::optional<std::uint64_t> last_recovery_at;
  bool desired_core_should_be_running = false;
  std::uint64_t desired_generation = 0;
  std::uint64_t desired_updated_at = 0;
  bool operator==(const ServiceStatusSnapshot&) const = default;
};

// What the installer prints when the installation does not satisfy the request.
struct InstallationVerificationError {
  InstallationStatus status;
  bool operator==(const InstallationVerificationError&) const = default;
};

// The answer envelope; `data` is absent for a missing key and for null.
template <class T>
struct Response {
  std::uint16_t code = 0;
  std::string message;
  std::optional<T> data;
  bool operator==(const Response&) const = default;
};

// `/clash/stop` carries no data: only null (or nothing) is accepted there.
struct NoData {
  bool operator==(const NoData&) const = default;
};

using LogLines = std::vector<std::string>;

base::Result<ProtocolVersion> read_protocol_version(const Json& value);
base::Result<ProtocolInfo> read_protocol_info(const Json& value);
base::Result<CoreAvailability> read_core_availability(const Json& value);
base::Result<CoreInspection> read_core_inspection(const Json& value);
base::Result<InstallationStatus> read_installation_status(const Json& value);
base::Result<OwnerSessionHandle> read_owner_session(const Json& value);
base::Result<ProxyApplyOutcome> read_proxy_outcome(const Json& value);
base::Result<StartClashResult> read_start_result(const Json& value);
base::Result<HostState> read_host_state(const Json& value);
base::Result<ServiceStatusSnapshot> read_status_snapshot(const Json& value);
base::Result<InstallationVerificationError> read_verification_error(const Json& value);
base::Result<NoData> read_no_data(const Json& value);
base::Result<LogLines> read_log_lines(const Json& value);

// Decodes an answer body as the envelope with `read_data` for `data`.
template <class F>
auto decode_response(std::string_view body, F&& read_data)
    -> base::Result<Response<typename decltype(read_data(std::declval<const Json&>()))::value_type>> {
  using T = typename decltype(read_data(std::declval<const Json&>()))::value_type;
  auto doc = TRY(base::json::parse(body));
  base::json::RecordReader r(doc, "struct Response", {"code", "message", "data"});
  Response<T> out;
  out.code = TRY(r.template required<std::uint16_t>("code"));
  out.message = TRY(r.template required<std::string>("message"));
  out.data = TRY(r.optional("data", read_data));
  return out;
}

// The text after the installer's failure marker.
base::Result<InstallationVerificationError> decode_verification_error(std::string_view text);

std::string_view availability_name(CoreAvailability::State state);
std::string_view host_state_name(HostState state);

// Writers of the answer records, for the service stand-in and tests.
Json write_protocol_info(const ProtocolInfo& info);
Json write_installation_status(const InstallationStatus& status);
Json write_start_result(const StartClashResult& result);
Json write_status_snapshot(const ServiceStatusSnapshot& snapshot);

// Readers of the request records, for the service stand-in (which reads what the client wrote).
base::Result<ClientCredentials> read_credentials(const Json& value);
base::Result<SessionRef> read_session(const Json& value);
base::Result<StartPayload> read_start_payload(const Json& value);
base::Result<CoreRecord> read_core_record(const Json& value);

}  // namespace engine::service_ipc
