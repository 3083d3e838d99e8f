// Serves one named pipe for the tests that need its server in another process: prints "ready" once
// the pipe exists, takes one client, echoes its first byte and ends when the client closes its end.
#include <cstdio>

#include "platform/named_pipe.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s \\\\.\\pipe\\NAME\n", argv[0]);
    return 2;
  }
  auto server = platform::make_windows_named_pipes()->listen(argv[1]);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().text().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  auto client = (*server)->accept(std::chrono::minutes(5));
  if (!client || !*client) return 1;
  platform::PipeStream& stream = **client;
  const auto patience = [] { return std::chrono::steady_clock::now() + std::chrono::minutes(5); };
  char c = 0;
  if (stream.read_some(std::span(&c, 1), patience()).value_or(0) != 1 ||
      stream.write_some(std::span(&c, 1), patience()).value_or(0) != 1) {
    return 1;
  }
  while (stream.read_some(std::span(&c, 1), patience()).value_or(0) > 0) {
  }
  return 0;
}
