// What the kernel hands the client: its controller's /connections answer, turned into the
// statistics the page shows, and its log file, read back for the logs page. Both must reach the
// page as text it can read: the statistics as strict JSON with finite, non-negative rates, the
// log as UTF-8 that keeps a valid log unchanged.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/json.h"
#include "base/testing/fuzz.h"
#include "base/text.h"
#include "engine/connection_stats.h"
#include "engine/kernel_logs.h"
#include "engine/state_objects.h"

namespace {

void check_statistics(std::string_view text) {
  auto answer = base::json::parse(text);
  if (!answer) return;
  engine::Telemetry telemetry;
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // A first sample of zero traffic, so the second one's rates come from the answer.
  engine::connection_stats_from("run", base::json::Json::object(), telemetry, start);
  const auto stats = engine::connection_stats_from("run", *answer, telemetry, start + std::chrono::seconds(2));
  auto back = base::json::parse(base::json::dump(stats));
  FUZZ_CHECK(back.has_value() && back->is_object());
  for (const char* key : {"uploadRate", "downloadRate"}) {
    const auto& value = stats.at(key);
    FUZZ_CHECK(value.is_number() && std::isfinite(value.get<double>()) && value.get<double>() >= 0);
  }
  FUZZ_CHECK(stats.at("connections").size() <= stats.at("connectionCount").get<std::size_t>());
}

// The log file of this run, removed when the run ends.
struct LogFile {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("kernel-log-fuzz-" + std::to_string(std::random_device{}()) + ".log");
  ~LogFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

void check_log(std::string_view text) {
  static const LogFile log;
  const std::filesystem::path& file = log.path;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  auto read = engine::read_local_kernel_log(file);
  FUZZ_CHECK(read.has_value());
  FUZZ_CHECK(base::text::is_valid_utf8(*read));
  if (text.size() <= engine::kCoreLogTailBytes && base::text::is_valid_utf8(text)) FUZZ_CHECK(*read == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = base::fuzz::text_of(data, size);
  check_statistics(text);
  check_log(text);
  return 0;
}
