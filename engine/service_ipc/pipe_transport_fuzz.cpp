// The background service's answers as they arrive over its pipe: whatever bytes the service
// sends, the client either takes one whole answer, no larger than its cap, or fails the exchange
// with a text, without waiting for bytes that will not come.
#include "base/testing/fuzz.h"
#include "engine/service_ipc/pipe_transport.h"
#include "platform/fakes/named_pipe_fake.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Written before the request, so it must fit the connection's buffer.
  if (size > 65536) return 0;
  platform::FakeNamedPipes pipes;
  pipes.serve("\\\\.\\pipe\\fuzz-service", 4242);
  pipes.answer_every_connection(std::string(base::fuzz::text_of(data, size)));
  engine::service_ipc::TransportSettings settings;
  settings.max_retries = 0;
  settings.open_attempts = 1;
  settings.answer_cap_bytes = 4096;
  engine::service_ipc::PipeHttpClient client(
      pipes, "\\\\.\\pipe\\fuzz-service", [](std::uint32_t pid) -> base::Status {
        FUZZ_CHECK(pid == 4242);
        return {};
      },
      settings);
  engine::service_ipc::PipeRequest request;
  request.path = "/status";
  auto answer = client.send(request);
  FUZZ_CHECK(pipes.connects == 1);
  if (!answer) {
    FUZZ_CHECK(!answer.error().text.empty());
    return 0;
  }
  // Three digits, as the status line writes them (which of them mean success is the caller's).
  FUZZ_CHECK(answer->status <= 999);
  FUZZ_CHECK(answer->body.size() <= settings.answer_cap_bytes && answer->body.size() < size);
  return 0;
}
