#include "engine/service_ipc/testing/scripted_service.h"

#include <algorithm>
#include <stdexcept>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "engine/service_ipc/constants.h"
#include "engine/service_ipc/pipe_stream_io.h"

namespace engine::service_ipc::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;

std::string SeenRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return {};
}

bool SeenRequest::has_header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return true;
  return false;
}

ScriptedService::ScriptedService(platform::NamedPipes& pipes) {
  auto server = pipes.listen(service_pipe());
  if (!server) throw std::runtime_error("cannot serve the pipe: " + server.error().text());
  server_ = std::move(*server);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedService::~ScriptedService() {
  stop_ = true;
  acceptor_.join();
  {
    std::lock_guard guard(lock_);
    for (platform::PipeStream* stream : open_) stream->cancel();
  }
  for (auto& t : handlers_) t.join();
}

void ScriptedService::answer(const std::string& path, ScriptedAnswer a) {
  std::lock_guard guard(lock_);
  answers_[path] = std::move(a);
}

void ScriptedService::answer_envelope(const std::string& path, int code, const std::string& message,
                                      const std::string& data_json) {
  std::string body = "{\"code\":" + std::to_string(code) + ",\"message\":\"" + message + "\"";
  if (!data_json.empty()) body += ",\"data\":" + data_json;
  body += "}";
  answer(path, ScriptedAnswer{200, body});
}

std::vector<SeenRequest> ScriptedService::seen() const {
  std::lock_guard guard(lock_);
  return seen_;
}

std::vector<std::string> ScriptedService::paths_seen() const {
  std::vector<std::string> out;
  for (const auto& r : seen()) out.push_back(r.path);
  return out;
}

namespace {

// The body in chunks of 64 KiB, so a reader has to count across them.
void write_chunked(PipeStreamIo& socket, http::response<http::string_body>& res, boost::system::error_code& ec) {
  constexpr std::size_t kChunk = 64 * 1024;
  res.chunked(true);
  http::response_serializer<http::string_body> head(res);
  http::write_header(socket, head, ec);
  const std::string& body = res.body();
  for (std::size_t at = 0; !ec && at < body.size(); at += kChunk) {
    asio::write(socket, http::make_chunk(asio::buffer(body.data() + at, std::min(kChunk, body.size() - at))), ec);
  }
  if (!ec) asio::write(socket, http::make_chunk_last(), ec);
}

}  // namespace

void ScriptedService::accept_loop() {
  while (!stop_) {
    auto client = server_->accept(std::chrono::milliseconds(20));
    if (!client || !*client) continue;
    ++connections_;
    std::lock_guard guard(lock_);
    open_.push_back(client->get());
    handlers_.emplace_back([this, stream = std::move(*client)] { serve(*stream); });
  }
}

void ScriptedService::serve(platform::PipeStream& stream) {
  // The service waits for its client as long as the test lasts; the destructor cancels the wait.
  PipeStreamIo socket(stream, PipeStreamIo::Deadline::max());
  boost::system::error_code ec;
  boost::beast::flat_buffer buffer;
  while (!stop_) {
    http::request<http::string_body> req;
    http::read(socket, buffer, req, ec);
    if (ec) break;
    SeenRequest seen{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
    for (const auto& field : req) seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    ScriptedAnswer a{404, ""};
    {
      std::lock_guard guard(lock_);
      seen_.push_back(seen);
      if (auto it = answers_.find(seen.path); it != answers_.end()) a = it->second;
    }
    if (a.close) break;
    if (a.hang) {
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      break;
    }
    http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
    res.set(http::field::content_type, "application/json");
    res.body() = a.body;
    res.keep_alive(req.keep_alive());
    if (a.chunked) {
      write_chunked(socket, res, ec);
    } else {
      res.prepare_payload();
      http::write(socket, res, ec);
    }
    if (ec || !req.keep_alive() || a.close_after) break;
  }
  // The stream goes with its handler; keep it out of the cancel list first.
  std::lock_guard guard(lock_);
  std::erase(open_, &stream);
}

}  // namespace engine::service_ipc::testing
