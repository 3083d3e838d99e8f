// The protocol's bodies: what the client writes, byte for byte, and how strictly it reads.
#include "engine/service_ipc/records.h"

#include <gtest/gtest.h>

namespace engine::service_ipc {
namespace {

// The members go in as identity, application directory and token, while the encoded text lists
// them by sorted key, so app_data_dir comes out before identity.
const ClientCredentials kClient{WindowsIdentity{"S-1-5-21-1-1000"}, "/data/root", "ab12"};

// The comparison is on raw text, so key order, spacing and the treatment of missing values are all
// part of what is checked. A missing session drops its key, whereas a missing token is still
// written as null.
TEST(Records, EnvelopesListTheirKeysSortedAndLeaveOutAMissingSession) {
  EXPECT_EQ(encode_envelope(kClient, std::nullopt, nullptr),
            R"({"credentials":{"app_data_dir":"/data/root","identity":{"Windows":{"sid":"S-1-5-21-1-1000"}},)"
            R"("token":"ab12"},"payload":null})");
  // The identity is built as uid 1000, then gid 100, but is expected with gid first, because
  // nested objects are sorted by key too.
  ClientCredentials no_token{UnixIdentity{1000, 100}, "/d", std::nullopt};
  EXPECT_EQ(encode_envelope(no_token, SessionRef{7, "tok"}, nullptr),
            R"({"credentials":{"app_data_dir":"/d","identity":{"Unix":{"gid":100,"uid":1000}},"token":null},)"
            R"("payload":null,"session":{"generation":7,"token":"tok"}})");
}

// An empty optional here becomes "macos_proxy":null, unlike the session in the envelope, which
// disappears. Code that changes how optionals are written has to keep the two cases apart.
TEST(Records, AStartPayloadWritesMacosProxyAsNullAndTheBundleInOrder) {
  // The two file lists are built in opposite orders: an asset is source then destination, a remote
  // provider is destination then url. Swapping the strings would still compile, so the expected
  // text is what catches it.
  StartPayload payload{RuntimeBundle{"mode: rule\n", {{"/a/geoip.dat", "geoip.dat"}}, {{"rules/x.yaml", "https://r.example/x"}},
                                     "/install/pelk.exe"},
                       "f00d", std::nullopt};
  EXPECT_EQ(base::json::dump(write_start_payload(payload)),
            R"({"macos_proxy":null,"proposed_session_token":"f00d","runtime":{"assets":[{"destination":"geoip.dat",)"
            R"("source":"/a/geoip.dat"}],"core_path":"/install/pelk.exe","remote_providers":[{"destination":)"
            R"("rules/x.yaml","url":"https://r.example/x"}],"yaml":"mode: rule\n"}})");
  // The alternative held by the request decides the mode text, and only that alternative's own
  // fields are written next to it.
  EXPECT_EQ(base::json::dump(write_proxy_request(ProxyGlobal{"127.0.0.1", 18888, "<local>"})),
            R"({"bypass":"<local>","host":"127.0.0.1","mode":"global","port":18888})");
  EXPECT_EQ(base::json::dump(write_proxy_request(ProxyPac{"http://p/x.pac"})), R"({"mode":"pac","url":"http://p/x.pac"})");
  EXPECT_EQ(base::json::dump(write_proxy_request(ProxyDisabled{})), R"({"mode":"disabled"})");
  // Core records are encoded as a bare array with no envelope around it, and a missing digest
  // stays visible as null.
  EXPECT_EQ(encode_core_records({{"pelk.exe", std::nullopt}}), R"([{"name":"pelk.exe","sha256":null}])");
}

// A complete snapshot object without an answer around it. The test below splices it in after
// "data": and adds the closing brace itself.
const char* kActiveSnapshot =
    R"({"is_active":true,"active_generation":4,"service_state":"Running","core_pid":12,"core_started_at":99,)"
    R"("last_core_exit_reason":null,"restart_count":1,"last_recovery_at":null,"desired_core_should_be_running":true,)"
    R"("desired_generation":4,"desired_updated_at":100})";

// Success of the answer and presence of its data are separate questions: absent and null data both
// decode without error and leave data empty. Callers therefore have to test the answer first and
// data second before dereferencing.
TEST(Records, AnswersDecodeWithAbsentAndNullDataAlike) {
  auto none = decode_response(R"({"code":0,"message":""})", read_status_snapshot);
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_FALSE(none->data);
  // The spaces around the object are deliberate input: whitespace before and after the body is
  // accepted.
  auto null = decode_response(R"( {"code":0,"message":"","data":null} )", read_status_snapshot);
  ASSERT_TRUE(null) << null.error().text;
  EXPECT_FALSE(null->data);
  // The unknown key "extra" is skipped rather than refused, so an answer may carry keys the reader
  // does not know.
  auto full = decode_response(std::string(R"({"code":0,"message":"ok","extra":[1],"data":)") + kActiveSnapshot + "}",
                              read_status_snapshot);
  ASSERT_TRUE(full) << full.error().text;
  ASSERT_TRUE(full->data);
  EXPECT_EQ(full->data->active_generation, 4u);
  EXPECT_EQ(full->data->service_state, HostState::kRunning);
  EXPECT_FALSE(full->data->last_recovery_at);
  // An answer may also come as an array, read by position as code, message and data. All three
  // places are needed: the refusal cases below show [0,""] failing with length 2.
  auto array = decode_response(R"([3,"busy",null])", read_status_snapshot);
  ASSERT_TRUE(array) << array.error().text;
  EXPECT_EQ(array->code, 3);
  EXPECT_EQ(array->message, "busy");

  // active_generation, core_pid, core_started_at and last_core_exit_reason are absent here and
  // last_recovery_at is null, yet the snapshot still reads. restart_count has no such freedom, as
  // the refusal cases show.
  auto sparse = decode_response(
      R"({"code":0,"message":"","data":{"is_active":false,"service_state":"Fatal","restart_count":0,)"
      R"("last_recovery_at":null,"desired_core_should_be_running":false,"desired_generation":0,"desired_updated_at":0}})",
      read_status_snapshot);
  ASSERT_TRUE(sparse) << sparse.error().text;
  EXPECT_FALSE(sparse->data->core_pid);
  EXPECT_FALSE(sparse->data->last_recovery_at);
}

// The tag selects which other fields count, and it is found by key, so it may stand before or
// after them.
TEST(Records, TaggedRecordsReadTheirVariants) {
  // A reason sent with "ready" is dropped and leaves the field empty, because only some states
  // carry one.
  auto ready = read_core_availability(base::json::parse(R"({"state":"ready","reason":"ignored"})").value());
  ASSERT_TRUE(ready) << ready.error().text;
  EXPECT_EQ(ready->state, CoreAvailability::State::kReady);
  EXPECT_EQ(ready->reason, "");
  auto rejected = read_core_availability(base::json::parse(R"({"reason":"unsigned","state":"rejected"})").value());
  ASSERT_TRUE(rejected) << rejected.error().text;
  EXPECT_EQ(rejected->reason, "unsigned");
  // The session object holds just a generation here; no token is needed for the start result to
  // read.
  auto fallback = read_start_result(
      base::json::parse(R"({"session":{"generation":9},"proxy_outcome":{"status":"direct_fallback","message":"m"}})")
          .value());
  ASSERT_TRUE(fallback) << fallback.error().text;
  EXPECT_EQ(fallback->session.generation, 9u);
  EXPECT_EQ(fallback->proxy_outcome.status, ProxyApplyOutcome::Status::kDirectFallback);
  EXPECT_EQ(fallback->proxy_outcome.message, "m");
  auto logs = decode_response(R"({"code":0,"message":"","data":["a","b"]})", read_log_lines);
  ASSERT_TRUE(logs) << logs.error().text;
  EXPECT_EQ(*logs->data, (LogLines{"a", "b"}));
}

// One faulty body and the error it must give. The first table below holds whole answers, the
// second holds bare records.
struct Refusal {
  const char* name;
  std::string body;
  // Empty for bodies that are not well-formed JSON, where some error text is demanded but its
  // wording is left open.
  std::string text;
};

// Every refusal is the reader's text and yields nothing.
TEST(Records, FaultyAnswersAreRefusedWithTheReadersText) {
  // Opens an answer and stops right after "data":, so each case that uses it supplies the record
  // and the final closing brace.
  const std::string status_head = R"({"code":0,"message":"","data":)";
  // The expected texts separate a wrong kind from a wrong size. 70000 is an integer but exceeds
  // 65535, the largest u16, so it is an invalid value; 0.0 and "0" are invalid types even though
  // both could be taken for zero.
  const std::vector<Refusal> cases = {
      {"no message", R"({"code":0})", "missing field `message`"},
      {"code out of range", R"({"code":70000,"message":""})", "invalid value: integer `70000`, expected u16"},
      {"code as float", R"({"code":0.0,"message":""})", "invalid type: floating point `0.0`, expected u16"},
      {"code as text", R"({"code":"0","message":""})", "invalid type: string \"0\", expected u16"},
      {"repeated key", R"({"code":0,"code":1,"message":""})", "duplicate field `code`"},
      {"not an object", R"("ok")", "invalid type: string \"ok\", expected struct Response"},
      {"short array", R"([0,""])", "invalid length 2, expected struct Response with 3 elements"},
      {"trailing input", R"({"code":0,"message":""} x)", ""},
      {"truncated", R"({"code":0,"message":"", "data":{"is_act)", ""},
      {"snapshot without restart_count",
       status_head + R"({"is_active":false,"service_state":"Running","desired_core_should_be_running":false,)"
                     R"("desired_generation":0,"desired_updated_at":0}})",
       "missing field `restart_count`"},
      {"snapshot state lower case",
       status_head + R"({"is_active":false,"service_state":"running","restart_count":0,)"
                     R"("desired_core_should_be_running":false,"desired_generation":0,"desired_updated_at":0}})",
       "unknown variant `running`, expected one of `Starting`, `Running`, `RecoveringCore`, `RecoveringIpc`, `Fatal`"},
      {"snapshot pid negative",
       status_head + R"({"is_active":true,"core_pid":-1,"service_state":"Running","restart_count":0,)"
                     R"("desired_core_should_be_running":false,"desired_generation":0,"desired_updated_at":0}})",
       "invalid value: integer `-1`, expected u32"},
      {"snapshot as text", status_head + R"("x"})", "invalid type: string \"x\", expected struct ServiceStatusSnapshot"},
  };
  // The whole table goes through the status reader, so faults in the answer and faults in the
  // snapshot inside it surface through the same error.
  for (const auto& c : cases) {
    auto decoded = decode_response(c.body, read_status_snapshot);
    ASSERT_FALSE(decoded) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(decoded.error().text, c.text) << c.name;
    } else {
      EXPECT_NE(decoded.error().text, "") << c.name;
    }
  }

  // These bodies are parsed before the record reader sees them, so they must be valid JSON and the
  // refusal comes from the record reader alone. State names are lower case here, so "Ready" is
  // unknown, while the snapshot's service state is capitalised and refuses "running".
  const std::vector<Refusal> tagged = {
      {"rejected without reason", R"({"state":"rejected"})", "missing field `reason`"},
      {"unknown state", R"({"state":"Ready"})",
       "unknown variant `Ready`, expected one of `ready`, `missing`, `rejected`, `digest_mismatch`"},
      {"no state", R"({"reason":"x"})", "missing field `state`"},
      {"availability as text", R"("ready")", "invalid type: string \"ready\", expected internally tagged enum CoreAvailability"},
  };
  for (const auto& c : tagged) {
    auto read = read_core_availability(base::json::parse(c.body).value());
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().text, c.text) << c.name;
  }
  // The outcome names are matched by exact case as well.
  auto applied = read_proxy_outcome(base::json::parse(R"({"status":"Applied"})").value());
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text, "unknown variant `Applied`, expected one of `not_requested`, `applied`, `direct_fallback`");
  // An answer expected to carry nothing still has its data checked: null passes, while a stray
  // value such as 1 is refused instead of ignored.
  auto stop = decode_response(R"({"code":0,"message":"","data":1})", read_no_data);
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().text, "invalid type: integer `1`, expected unit");
  EXPECT_TRUE(decode_response(R"({"code":0,"message":"","data":null})", read_no_data));
}

// The status is wrapped under a "status" key, dumped to text and read back, and must compare equal
// to the original. One core entry has a reason and the other an empty one, so both forms pass
// through the writer and the reader.
TEST(Records, TheInstallersVerdictRoundTrips) {
  InstallationStatus status{"ff", ProtocolInfo{"2.7.6", {2, 5}, 5},
                            {{"pelk.exe", {CoreAvailability::State::kRejected, "bad signature"}},
                             {"wintun.dll", {CoreAvailability::State::kDigestMismatch, ""}}},
                            true};
  auto text = base::json::dump(base::json::Json{{"status", write_installation_status(status)}});
  // The added space and line ending show that whitespace around the text does not disturb the
  // reading.
  auto read = decode_verification_error(" " + text + "\r\n");
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->status, status);
  // The error names the first field the nested record lacks, although service_sha256 is present.
  auto wrong = decode_verification_error(R"({"status":{"service_sha256":"ff"}})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text, "missing field `protocol`");
}

}  // namespace
}  // namespace engine::service_ipc
