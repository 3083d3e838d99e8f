#pragma once
// The page's command bridge on a loopback HTTP port, for browser tests: the contract of
// ui/web/src/bridge/README.md (POST /<command> with the JSON arguments, 200 and the JSON value or
// 400 and the error text) plus one event stream per window (GET /__events?window=<label>,
// server-sent events) that carries what the backend sends to the front end.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace test_bridge {

using Reply = std::function<void(base::Result<nlohmann::json>)>;
// Receives every command: name, arguments, the calling window's label and the reply (callable
// once, from any thread).
using CommandHandler = std::function<void(std::string name, nlohmann::json args, std::string label, Reply reply)>;

inline constexpr std::string_view kEventStreamPath = "/__events";
// Browser pages send no label with a command (a window never repeats it); the bridge stands in
// for the main window.
inline constexpr std::string_view kCallerLabel = "main";

class BridgeServer {
 public:
  // Listens on 127.0.0.1:`port` (0 picks a free one).
  static base::Result<std::unique_ptr<BridgeServer>> start(std::uint16_t port, CommandHandler handler);
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  std::uint16_t port() const;
  // Sends one event to the streams of window `target`, or to every stream when `target` is empty.
  void publish(const std::string& target, const std::string& event, const nlohmann::json& payload);
  // How many event streams window `label` has open.
  int open_streams(const std::string& label) const;
  // Stops accepting, ends every connection and waits for their threads.
  void stop();

  struct Impl;

 private:
  explicit BridgeServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_bridge
