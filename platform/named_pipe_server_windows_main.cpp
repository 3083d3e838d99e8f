// Serves one named pipe for the tests that need its server in another process: prints "ready" once
// the pipe exists, takes one client and ends when that client closes its end.
#include <io.h>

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
  if (!client || !client->has_value()) return 1;
  char c = 0;
  while (::_read((*client)->get(), &c, 1) > 0) {
  }
  return 0;
}
