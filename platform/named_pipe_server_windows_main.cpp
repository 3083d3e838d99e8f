// Serves one named pipe for the tests that need its server in another process: prints "ready" once
// the pipe exists, takes one client, echoes its first byte and ends when the client closes its end.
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
  const int fd = (*client)->get();
  char c = 0;
  if (::_read(fd, &c, 1) != 1 || ::_write(fd, &c, 1) != 1) return 1;
  while (::_read(fd, &c, 1) > 0) {
  }
  return 0;
}
