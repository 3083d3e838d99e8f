#pragma once
// The running kernel: the configuration in force, its listeners, group selections, delay history,
// live connections and the controller. Everything runs on one io_context thread, so the state
// needs no locks.
#include <nlohmann/json.hpp>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "standins/kernel/asio.h"
#include "standins/kernel/config.h"
#include "standins/kernel/delay.h"
#include "standins/kernel/rules.h"

namespace pelk {

// One proxied connection as the controller lists it.
struct Connection {
  std::string id;
  Metadata md;
  std::string inbound;  // HTTP, HTTPS, Socks5, Tunnel
  std::string inbound_name;
  std::vector<std::string> chains;
  std::string rule;
  std::string rule_payload;
  std::string start;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::function<void()> close;
};

struct DelayRecord {
  std::string time;
  int delay = 0;  // 0 for a failed test
};

class Kernel final : public DelaySubject {
 public:
  Kernel(asio::io_context& io, std::string work_dir);
  ~Kernel();

  // Opens listeners, tunnels and the controller for the first configuration.
  void start(Config config);
  // Replaces the running configuration in place: proxies, groups, rules and listeners follow the
  // new document; the controller and live connections stay.
  void apply(Config config);
  void stop();

  const Config& config() const { return *config_; }
  const std::string& work_dir() const { return work_dir_; }
  asio::io_context& io() { return io_; }

  // Names and outbounds.
  bool has_outbound(const std::string& name) const;
  std::optional<std::string> group_now(const std::string& group) const;
  std::vector<std::string> group_members(const std::string& group) const;
  base::Result<Route> route(const std::string& name) const override;
  // Selects a member of a select group (or GLOBAL); the text says why it cannot.
  base::Status select(const std::string& group, const std::string& member);
  void record_delay(const std::string& name, int delay_ms) override;
  bool unified_delay() const override { return config().unified_delay; }
  nlohmann::json proxy_json(const std::string& name) const;
  nlohmann::json proxies_json() const;
  nlohmann::json configs_json() const;
  // PATCH /configs: the settings that may change at run time.
  base::Status patch(const nlohmann::json& body, bool keep_tun);

  // Connections.
  std::shared_ptr<Connection> track(Connection c);
  void untrack(const std::string& id);
  void count(Connection& c, std::uint64_t up, std::uint64_t down);
  nlohmann::json connections_json() const;
  bool close_connection(const std::string& id);
  void close_all_connections();

  // Handles one accepted client of a proxy listener.
  asio::awaitable<void> serve_inbound(tcp::socket sock, InboundDef def);
  // Forwards an accepted connection to host:port by the rules (or `forced` outbound); `reply`
  // answers the client once the outbound is known to work or to fail.
  enum class ReplyStyle { none, http_connect, http_plain, socks5 };
  asio::awaitable<void> forward(tcp::socket& client, Metadata md, std::string forced,
                                std::string inbound, std::string inbound_name, ReplyStyle style,
                                std::string first_bytes);

 private:
  void open_listeners();
  void close_listeners();
  void start_health_checks();
  asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, InboundDef def);
  asio::awaitable<void> tunnel_loop(std::shared_ptr<tcp::acceptor> acceptor, TunnelDef def);
  asio::awaitable<void> health_loop(std::string group, std::uint64_t generation);

  asio::io_context& io_;
  std::string work_dir_;
  std::unique_ptr<Config> config_;
  std::uint64_t generation_ = 0;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors_;
  std::map<std::string, std::string> selected_;            // select groups and GLOBAL
  std::map<std::string, std::deque<DelayRecord>> history_;  // per proxy or group name
  std::map<std::string, std::shared_ptr<Connection>> connections_;
  std::uint64_t upload_total_ = 0;
  std::uint64_t download_total_ = 0;
  nlohmann::json tun_;  // the TUN section as reported, changed by PATCH
  std::string listen_signature_;
};

std::string new_connection_id();

}  // namespace pelk
