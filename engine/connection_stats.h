#pragma once
// The running kernel's traffic and open connections for the front end, and closing one of them.
// The rates come from two successive samples kept in `Telemetry`; the kernel run's session
// identifier travels with the statistics and back with a close, so a close made against an
// earlier kernel run is refused. Everything here blocks.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/state_objects.h"
#include "base/result.h"
#include "engine/controller.h"

namespace engine {

inline constexpr std::string_view kConnectionSessionChanged = "连接会话已改变，请刷新";
inline constexpr std::string_view kConnectionIdInvalid = "连接 ID 无效";

// The previous statistics sample.
struct TrafficSample {
  std::optional<std::string> session;
  std::chrono::steady_clock::time_point sampled_at;
  std::uint64_t upload_total = 0;
  std::uint64_t download_total = 0;
};

// One connection as the front end lists it: {id, host, destination, network, upload, download,
// chains}.
nlohmann::ordered_json connection_info(const nlohmann::json& connection);

// The statistics answer for the kernel's GET /connections `answer`, measured at `now` against the
// sample in `telemetry`, which it replaces.
nlohmann::ordered_json connection_stats_from(const std::string& session, const nlohmann::json& answer,
                                             engine::Telemetry& telemetry, std::chrono::steady_clock::time_point now);

// Body of `connection_stats`.
base::Result<nlohmann::ordered_json> connection_stats(engine::Runtime& engine, tun_service::Runtime& service,
                                                      engine::Telemetry& telemetry);

// Whether `id` is 1 to 100 ASCII letters, digits or "-".
bool valid_close_id(std::string_view id);

// Body of `connection_close`.
base::Status connection_close(engine::Runtime& engine, tun_service::Runtime& service, std::string_view session,
                              std::string_view id);

}  // namespace engine
