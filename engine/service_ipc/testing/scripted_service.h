#pragma once
// A pipe server inside the test process that answers the service's paths with scripted answers
// and records what reached it. Each connection is served on a thread of its own.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_pipe.h"

namespace engine::service_ipc::testing {

struct ScriptedAnswer {
  unsigned status = 200;
  std::string body;
  bool hang = false;   // read the request and never answer
  bool close = false;  // read the request and close the connection without an answer
  bool close_after = false;  // answer (keep-alive) and then close the connection
  bool chunked = false;      // send the body in chunks instead of with its length
};

struct SeenRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

class ScriptedService {
 public:
  // Serves the service pipe of `pipes`.
  explicit ScriptedService(platform::NamedPipes& pipes);
  ~ScriptedService();

  // The answer for a path; paths without one answer 404 with an empty body.
  void answer(const std::string& path, ScriptedAnswer a);
  // Answers `{"code":code,"message":message,"data":data}` (data left out when null is not wanted).
  void answer_envelope(const std::string& path, int code, const std::string& message, const std::string& data_json);
  std::vector<SeenRequest> seen() const;
  std::vector<std::string> paths_seen() const;
  int connections() const { return connections_.load(); }

 private:
  void accept_loop();
  void serve(platform::PipeStream& stream);

  std::unique_ptr<platform::PipeServer> server_;
  mutable std::mutex lock_;
  std::map<std::string, ScriptedAnswer> answers_;
  std::vector<SeenRequest> seen_;
  std::vector<platform::PipeStream*> open_;  // the connections being served
  std::vector<std::thread> handlers_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
};

}  // namespace engine::service_ipc::testing
