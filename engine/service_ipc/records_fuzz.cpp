// The background service's answers over its pipe: each answer body is read as every record the
// client asks for; an accepted record that the service also writes is written back and read as
// the same record, and a refused one says why.
#include "base/json.h"
#include "base/testing/fuzz.h"
#include "engine/service_ipc/records.h"

namespace {

namespace ipc = engine::service_ipc;

template <class Read, class Write>
void round_trip(std::string_view body, Read read, Write write) {
  auto answer = ipc::decode_response(body, read);
  if (!answer) {
    FUZZ_CHECK(!answer.error().text.empty());
    return;
  }
  if (!answer->data) return;
  auto back = read(write(*answer->data));
  FUZZ_CHECK(back.has_value() && *back == *answer->data);
}

template <class Read>
void read_only(std::string_view body, Read read) {
  auto answer = ipc::decode_response(body, read);
  if (!answer) FUZZ_CHECK(!answer.error().text.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = base::fuzz::text_of(data, size);
  round_trip(body, ipc::read_protocol_info, ipc::write_protocol_info);
  round_trip(body, ipc::read_installation_status, ipc::write_installation_status);
  round_trip(body, ipc::read_start_result, ipc::write_start_result);
  round_trip(body, ipc::read_status_snapshot, ipc::write_status_snapshot);
  read_only(body, ipc::read_protocol_version);
  read_only(body, ipc::read_core_availability);
  read_only(body, ipc::read_core_inspection);
  read_only(body, ipc::read_owner_session);
  read_only(body, ipc::read_proxy_outcome);
  read_only(body, ipc::read_host_state);
  read_only(body, ipc::read_verification_error);
  read_only(body, ipc::read_no_data);
  read_only(body, ipc::read_log_lines);
  auto marker = ipc::decode_verification_error(body);
  if (!marker) FUZZ_CHECK(!marker.error().text.empty());
  return 0;
}
