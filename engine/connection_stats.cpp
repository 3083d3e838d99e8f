/*
 * Turns the kernel's /connections answer into the statistics object for the front end and closes
 * single connections. Both public operations first obtain the current endpoint from
 * kernel_controller, then talk to the kernel through controller_request, and pass any failure on
 * through TRY. Rates need memory between calls: the last sample sits in Telemetry behind its lock
 * and is tied to a session, so totals of two kernel runs are never subtracted from each other.
 * Malformed fields in the answer become empty strings, zeros or empty arrays and do not fail the
 * call.
 */
#include "engine/connection_stats.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "base/json.h"
#include "engine/engine_state.h"
#include "engine/run_constants.h"

namespace engine {

namespace {

using nlohmann::json;

using base::json::member;

// Accepts a null object so that callers can pass on the result of a failed lookup, such as missing
// metadata, without checking it. A value that is not a string counts as missing.
std::string text_member(const json* object, std::string_view key) {
  const json* v = object ? member(*object, key) : nullptr;
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A byte count: 0 when missing, negative, fractional or not a number.
std::uint64_t count_member(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (!v) return 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // The JSON library stores some non-negative integers as signed, for instance those built from a
  // C++ int, so positive signed values have to be accepted as well.
  if (v->is_number_integer() && v->get<std::int64_t>() > 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return 0;
}

// The comparison comes before the subtraction because unsigned totals would wrap: 200 after 500
// gives 0.0, not a huge rate. The caller must pass an elapsed time above zero.
double rate(std::uint64_t now_total, std::uint64_t before, double elapsed) {
  return now_total < before ? 0.0 : static_cast<double>(now_total - before) / elapsed;
}

}  // namespace

nlohmann::ordered_json connection_info(const json& connection) {
  const json* metadata = member(connection, "metadata");
  std::string destination = text_member(metadata, "destinationIP") + ":";
  const json* port = metadata ? member(*metadata, "destinationPort") : nullptr;
  if (port && port->is_string()) {
    destination += port->get<std::string>();
  } else {
    // dump() writes the number 443 as "443". A missing port becomes the text "null", so a
    // connection without metadata has the destination ":null".
    destination += port ? port->dump() : "null";
  }
  nlohmann::ordered_json chains = nlohmann::ordered_json::array();
  if (const json* c = member(connection, "chains"); c && c->is_array())
    for (const auto& name : *c)
      if (name.is_string()) chains.push_back(name.get<std::string>());
  nlohmann::ordered_json info;
  info["id"] = text_member(&connection, "id");
  info["host"] = text_member(metadata, "host");
  info["destination"] = destination;
  info["network"] = text_member(metadata, "network");
  info["upload"] = count_member(connection, "upload");
  info["download"] = count_member(connection, "download");
  info["chains"] = std::move(chains);
  return info;
}

nlohmann::ordered_json connection_stats_from(const std::string& session, const json& answer,
                                             engine::Telemetry& telemetry, std::chrono::steady_clock::time_point now) {
  std::uint64_t upload = count_member(answer, "uploadTotal");
  std::uint64_t download = count_member(answer, "downloadTotal");
  double upload_rate = 0;
  double download_rate = 0;
  {
    // Reading the old sample and storing the new one happen under one lock, so concurrent calls
    // each measure against a complete sample and none is replaced halfway through a calculation.
    std::lock_guard lock(telemetry.last_sample_lock);
    const auto& last = telemetry.last_sample;
    if (last && last->session && *last->session == session) {
      double elapsed = now > last->sampled_at ? std::chrono::duration<double>(now - last->sampled_at).count() : 0.0;
      // Two calls at the same instant, or a time earlier than the sample, would divide by zero
      // without this lower bound.
      elapsed = std::max(elapsed, kStatsMinElapsedSeconds);
      upload_rate = rate(upload, last->upload_total, elapsed);
      download_rate = rate(download, last->download_total, elapsed);
    }
    // Stored even when the session did not match, so the first call of a new kernel run reports
    // rates of 0 and the next one has a base to measure from.
    telemetry.last_sample = std::make_shared<const TrafficSample>(TrafficSample{session, now, upload, download});
  }

  nlohmann::ordered_json connections = nlohmann::ordered_json::array();
  std::size_t count = 0;
  if (const json* list = member(answer, "connections"); list && list->is_array()) {
    // Counts the whole list before the cap is applied: with 350 open connections and a cap of 200,
    // connectionCount is still 350.
    count = list->size();
    for (std::size_t i = 0; i < list->size() && i < kStatsConnectionsMax; ++i)
      connections.push_back(connection_info((*list)[i]));
  }
  nlohmann::ordered_json stats;
  stats["session"] = session;
  stats["uploadTotal"] = upload;
  stats["downloadTotal"] = download;
  stats["uploadRate"] = upload_rate;
  stats["downloadRate"] = download_rate;
  stats["connections"] = std::move(connections);
  stats["connectionCount"] = count;
  return stats;
}

base::Result<nlohmann::ordered_json> connection_stats(engine::Runtime& engine, tun_service::Runtime& service,
                                                      engine::Telemetry& telemetry) {
  auto endpoint = TRY(kernel_controller(engine, service));
  auto answer = TRY(controller_request(endpoint, "/connections", false));
  return connection_stats_from(endpoint.session, answer, telemetry, std::chrono::steady_clock::now());
}

bool valid_close_id(std::string_view id) {
  // The id becomes part of a request path, so "/", "?", "." and "%" have to be kept out; an empty
  // id would leave the bare "/connections/" path.
  if (id.empty() || id.size() > kCloseConnectionIdMaxChars) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

base::Status connection_close(engine::Runtime& engine, tun_service::Runtime& service, std::string_view session,
                              std::string_view id) {
  auto endpoint = TRY(kernel_controller(engine, service));
  // Checked before the id, so a caller holding an outdated list is told to refresh whatever id it
  // sends. Nothing is sent to the kernel until both checks have passed.
  if (session != endpoint.session) return base::fail(std::string(kConnectionSessionChanged));
  if (!valid_close_id(id)) return base::fail(std::string(kConnectionIdInvalid));
  TRY(controller_request(endpoint, "/connections/" + std::string(id), true));
  return {};
}

}  // namespace engine
