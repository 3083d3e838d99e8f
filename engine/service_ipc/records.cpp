#include "engine/service_ipc/records.h"

namespace engine::service_ipc {

namespace json = base::json;
using json::RecordReader;
using json::RecordOptions;

namespace {

template <class T>
Json optional_value(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

const std::vector<std::string_view> kAvailabilityTags = {"ready", "missing", "rejected", "digest_mismatch"};
const std::vector<std::string_view> kProxyOutcomeTags = {"not_requested", "applied", "direct_fallback"};
const std::vector<std::string_view> kHostStates = {"Starting", "Running", "RecoveringCore", "RecoveringIpc", "Fatal"};

}  // namespace

// ---- writers ----------------------------------------------------------------------------------

Json write_credentials(const ClientCredentials& c) {
  Json identity = Json::object();
  if (const auto* w = std::get_if<WindowsIdentity>(&c.identity)) {
    identity["Windows"] = Json{{"sid", w->sid}};
  } else {
    const auto& u = std::get<UnixIdentity>(c.identity);
    identity["Unix"] = Json{{"uid", u.uid}, {"gid", u.gid}};
  }
  return Json{{"identity", identity}, {"app_data_dir", c.app_data_dir}, {"token", optional_value(c.token)}};
}

Json write_session(const SessionRef& s) { return Json{{"generation", s.generation}, {"token", s.token}}; }

Json write_bundle(const RuntimeBundle& b) {
  Json assets = Json::array();
  for (const auto& a : b.assets) assets.push_back(Json{{"source", a.source}, {"destination", a.destination}});
  Json providers = Json::array();
  for (const auto& p : b.remote_providers) providers.push_back(Json{{"destination", p.destination}, {"url", p.url}});
  return Json{{"yaml", b.yaml}, {"assets", assets}, {"remote_providers", providers}, {"core_path", b.core_path}};
}

Json write_proxy_request(const ProxyRequest& r) {
  if (std::holds_alternative<ProxyDisabled>(r)) return Json{{"mode", "disabled"}};
  if (const auto* g = std::get_if<ProxyGlobal>(&r))
    return Json{{"mode", "global"}, {"host", g->host}, {"port", g->port}, {"bypass", g->bypass}};
  return Json{{"mode", "pac"}, {"url", std::get<ProxyPac>(r).url}};
}

Json write_start_payload(const StartPayload& p) {
  return Json{{"runtime", write_bundle(p.runtime)},
              {"proposed_session_token", p.proposed_session_token},
              {"macos_proxy", p.macos_proxy ? write_proxy_request(*p.macos_proxy) : Json(nullptr)}};
}

Json write_core_record(const CoreRecord& c) { return Json{{"name", c.name}, {"sha256", optional_value(c.sha256)}}; }

std::string encode_envelope(const ClientCredentials& credentials, const std::optional<SessionRef>& session,
                            const Json& payload) {
  Json envelope{{"credentials", write_credentials(credentials)}, {"payload", payload}};
  if (session) envelope["session"] = write_session(*session);
  return json::dump(envelope);
}

std::string encode_core_records(const std::vector<CoreRecord>& cores) {
  Json list = Json::array();
  for (const auto& c : cores) list.push_back(write_core_record(c));
  return json::dump(list);
}

std::string_view availability_name(CoreAvailability::State state) {
  return kAvailabilityTags[static_cast<std::size_t>(state)];
}

std::string_view host_state_name(HostState state) { return kHostStates[static_cast<std::size_t>(state)]; }

Json write_protocol_info(const ProtocolInfo& i) {
  return Json{{"build_version", i.build_version},
              {"protocol", Json{{"epoch", i.protocol.epoch}, {"revision", i.protocol.revision}}},
              {"min_client_revision", i.min_client_revision}};
}

Json write_installation_status(const InstallationStatus& s) {
  Json cores = Json::array();
  for (const auto& c : s.cores) {
    Json availability{{"state", availability_name(c.availability.state)}};
    if (c.availability.state == CoreAvailability::State::kRejected) availability["reason"] = c.availability.reason;
    cores.push_back(Json{{"name", c.name}, {"availability", availability}});
  }
  return Json{{"service_sha256", s.service_sha256},
              {"protocol", write_protocol_info(s.protocol)},
              {"cores", cores},
              {"core_busy", s.core_busy}};
}

Json write_start_result(const StartClashResult& r) {
  Json outcome{{"status", kProxyOutcomeTags[static_cast<std::size_t>(r.proxy_outcome.status)]}};
  if (r.proxy_outcome.status == ProxyApplyOutcome::Status::kDirectFallback) outcome["message"] = r.proxy_outcome.message;
  return Json{{"session", Json{{"generation", r.session.generation}}}, {"proxy_outcome", outcome}};
}

Json write_status_snapshot(const ServiceStatusSnapshot& s) {
  return Json{{"is_active", s.is_active},
              {"active_generation", optional_value(s.active_generation)},
              {"service_state", host_state_name(s.service_state)},
              {"core_pid", optional_value(s.core_pid)},
              {"core_started_at", optional_value(s.core_started_at)},
              {"last_core_exit_reason", optional_value(s.last_core_exit_reason)},
              {"restart_count", s.restart_count},
              {"last_recovery_at", optional_value(s.last_recovery_at)},
              {"desired_core_should_be_running", s.desired_core_should_be_running},
              {"desired_generation", s.desired_generation},
              {"desired_updated_at", s.desired_updated_at}};
}

// ---- readers of the answers -------------------------------------------------------------------

base::Result<ProtocolVersion> read_protocol_version(const Json& value) {
  RecordReader r(value, "struct ProtocolVersion", {"epoch", "revision"});
  ProtocolVersion v;
  v.epoch = TRY(r.required<std::uint16_t>("epoch"));
  v.revision = TRY(r.required<std::uint16_t>("revision"));
  return v;
}

base::Result<ProtocolInfo> read_protocol_info(const Json& value) {
  RecordReader r(value, "struct ProtocolInfo", {"build_version", "protocol", "min_client_revision"});
  ProtocolInfo i;
  i.build_version = TRY(r.required<std::string>("build_version"));
  i.protocol = TRY(r.required("protocol", read_protocol_version));
  i.min_client_revision = TRY(r.required<std::uint16_t>("min_client_revision"));
  return i;
}

base::Result<CoreAvailability> read_core_availability(const Json& value) {
  RecordReader r(value, "internally tagged enum CoreAvailability", {"state", "reason"},
                 RecordOptions().min_elements(1));
  CoreAvailability a;
  a.state = static_cast<CoreAvailability::State>(TRY(r.tag("state", kAvailabilityTags)));
  if (a.state == CoreAvailability::State::kRejected) {
    // The variant's own fields, read as the struct variant they form.
    RecordReader variant(value, "struct variant CoreAvailability::Rejected", {"state", "reason"});
    a.reason = TRY(variant.required<std::string>("reason"));
  }
  return a;
}

base::Result<CoreInspection> read_core_inspection(const Json& value) {
  RecordReader r(value, "struct CoreInspection", {"name", "availability"});
  CoreInspection c;
  c.name = TRY(r.required<std::string>("name"));
  c.availability = TRY(r.required("availability", read_core_availability));
  return c;
}

base::Result<InstallationStatus> read_installation_status(const Json& value) {
  RecordReader r(value, "struct InstallationStatus", {"service_sha256", "protocol", "cores", "core_busy"});
  InstallationStatus s;
  s.service_sha256 = TRY(r.required<std::string>("service_sha256"));
  s.protocol = TRY(r.required("protocol", read_protocol_info));
  s.cores = TRY(r.required("cores", [](const Json& v) { return json::read_array(v, read_core_inspection); }));
  s.core_busy = TRY(r.required<bool>("core_busy"));
  return s;
}

base::Result<OwnerSessionHandle> read_owner_session(const Json& value) {
  RecordReader r(value, "struct OwnerSessionHandle", {"generation"});
  return OwnerSessionHandle{TRY(r.required<std::uint64_t>("generation"))};
}

base::Result<ProxyApplyOutcome> read_proxy_outcome(const Json& value) {
  RecordReader r(value, "internally tagged enum ProxyApplyOutcome", {"status", "message"},
                 RecordOptions().min_elements(1));
  ProxyApplyOutcome o;
  o.status = static_cast<ProxyApplyOutcome::Status>(TRY(r.tag("status", kProxyOutcomeTags)));
  if (o.status == ProxyApplyOutcome::Status::kDirectFallback) {
    RecordReader variant(value, "struct variant ProxyApplyOutcome::DirectFallback", {"status", "message"});
    o.message = TRY(variant.required<std::string>("message"));
  }
  return o;
}

base::Result<StartClashResult> read_start_result(const Json& value) {
  RecordReader r(value, "struct StartClashResult", {"session", "proxy_outcome"});
  StartClashResult s;
  s.session = TRY(r.required("session", read_owner_session));
  s.proxy_outcome = TRY(r.required("proxy_outcome", read_proxy_outcome));
  return s;
}

base::Result<HostState> read_host_state(const Json& value) {
  if (!value.is_string()) return base::fail(json::invalid_type(value, "variant identifier"));
  const auto& text = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kHostStates.size(); ++i)
    if (kHostStates[i] == text) return static_cast<HostState>(i);
  return base::fail(json::unknown_variant(text, kHostStates));
}

base::Result<ServiceStatusSnapshot> read_status_snapshot(const Json& value) {
  RecordReader r(value, "struct ServiceStatusSnapshot",
                 {"is_active", "active_generation", "service_state", "core_pid", "core_started_at",
                  "last_core_exit_reason", "restart_count", "last_recovery_at", "desired_core_should_be_running",
                  "desired_generation", "desired_updated_at"});
  ServiceStatusSnapshot s;
  s.is_active = TRY(r.required<bool>("is_active"));
  s.active_generation = TRY(r.optional<std::uint64_t>("active_generation"));
  s.service_state = TRY(r.required("service_state", read_host_state));
  s.core_pid = TRY(r.optional<std::uint32_t>("core_pid"));
  s.core_started_at = TRY(r.optional<std::uint64_t>("core_started_at"));
  s.last_core_exit_reason = TRY(r.optional<std::string>("last_core_exit_reason"));
  s.restart_count = TRY(r.required<std::uint32_t>("restart_count"));
  s.last_recovery_at = TRY(r.optional<std::uint64_t>("last_recovery_at"));
  s.desired_core_should_be_running = TRY(r.required<bool>("desired_core_should_be_running"));
  s.desired_generation = TRY(r.required<std::uint64_t>("desired_generation"));
  s.desired_updated_at = TRY(r.required<std::uint64_t>("desired_updated_at"));
  return s;
}

base::Result<InstallationVerificationError> read_verification_error(const Json& value) {
  RecordReader r(value, "struct InstallationVerificationError", {"status"});
  return InstallationVerificationError{TRY(r.required("status", read_installation_status))};
}

base::Result<NoData> read_no_data(const Json& value) {
  // Reached only for a value other than null, which the envelope already took as "no data".
  return base::fail(json::invalid_type(value, "unit"));
}

base::Result<LogLines> read_log_lines(const Json& value) { return json::read<LogLines>(value); }

base::Result<InstallationVerificationError> decode_verification_error(std::string_view text) {
  return json::read_text(text, read_verification_error);
}

// ---- readers of the requests (the service's side) --------------------------------------------

namespace {

base::Result<ClientIdentity> read_identity(const Json& value) {
  if (!value.is_object() || value.size() != 1) return base::fail(json::invalid_type(value, "enum ClientIdentity"));
  auto only = value.begin();
  const std::string& key = only.key();
  const Json& inner = only.value();
  if (key == "Windows") {
    RecordReader r(inner, "struct variant ClientIdentity::Windows", {"sid"});
    return ClientIdentity{WindowsIdentity{TRY(r.required<std::string>("sid"))}};
  }
  if (key == "Unix") {
    RecordReader r(inner, "struct variant ClientIdentity::Unix", {"uid", "gid"});
    UnixIdentity u;
    u.uid = TRY(r.required<std::uint32_t>("uid"));
    u.gid = TRY(r.required<std::uint32_t>("gid"));
    return ClientIdentity{u};
  }
  return base::fail(json::unknown_variant(key, {"Windows", "Unix"}));
}

base::Result<RuntimeAsset> read_asset(const Json& value) {
  RecordReader r(value, "struct RuntimeAsset", {"source", "destination"});
  return RuntimeAsset{TRY(r.required<std::string>("source")), TRY(r.required<std::string>("destination"))};
}

base::Result<RemoteProvider> read_provider(const Json& value) {
  RecordReader r(value, "struct RemoteProvider", {"destination", "url"});
  return RemoteProvider{TRY(r.required<std::string>("destination")), TRY(r.required<std::string>("url"))};
}

base::Result<RuntimeBundle> read_bundle(const Json& value) {
  RecordReader r(value, "struct RuntimeBundle", {"yaml", "assets", "remote_providers", "core_path"});
  RuntimeBundle b;
  b.yaml = TRY(r.required<std::string>("yaml"));
  b.assets = TRY(r.required("assets", [](const Json& v) { return json::read_array(v, read_asset); }));
  b.remote_providers =
      TRY(r.required("remote_providers", [](const Json& v) { return json::read_array(v, read_provider); }));
  b.core_path = TRY(r.required<std::string>("core_path"));
  return b;
}

base::Result<ProxyRequest> read_proxy_request(const Json& value) {
  RecordReader r(value, "internally tagged enum ProxyRequest", {"mode", "host", "port", "bypass", "url"},
                 RecordOptions().min_elements(1));
  switch (TRY(r.tag("mode", {"disabled", "global", "pac"}))) {
    case 0:
      return ProxyRequest{ProxyDisabled{}};
    case 1: {
      ProxyGlobal g;
      g.host = TRY(r.required<std::string>("host"));
      g.port = TRY(r.required<std::uint16_t>("port"));
      g.bypass = TRY(r.required<std::string>("bypass"));
      return ProxyRequest{g};
    }
    default:
      return ProxyRequest{ProxyPac{TRY(r.required<std::string>("url"))}};
  }
}

}  // namespace

base::Result<ClientCredentials> read_credentials(const Json& value) {
  RecordReader r(value, "struct ClientCredentials", {"identity", "app_data_dir", "token"});
  ClientCredentials c;
  c.identity = TRY(r.required("identity", read_identity));
  c.app_data_dir = TRY(r.required<std::string>("app_data_dir"));
  c.token = TRY(r.optional<std::string>("token"));
  return c;
}

base::Result<SessionRef> read_session(const Json& value) {
  RecordReader r(value, "struct SessionRef", {"generation", "token"});
  return SessionRef{TRY(r.required<std::uint64_t>("generation")), TRY(r.required<std::string>("token"))};
}

base::Result<StartPayload> read_start_payload(const Json& value) {
  RecordReader r(value, "struct StartPayload", {"runtime", "proposed_session_token", "macos_proxy"});
  StartPayload p;
  p.runtime = TRY(r.required("runtime", read_bundle));
  p.proposed_session_token = TRY(r.required<std::string>("proposed_session_token"));
  p.macos_proxy = TRY(r.optional("macos_proxy", read_proxy_request));
  return p;
}

base::Result<CoreRecord> read_core_record(const Json& value) {
  RecordReader r(value, "struct CoreRecord", {"name", "sha256"});
  CoreRecord c;
  c.name = TRY(r.required<std::string>("name"));
  c.sha256 = TRY(r.optional<std::string>("sha256"));
  return c;
}

}  // namespace engine::service_ipc
