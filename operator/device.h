#pragma once
// The device report: who this installation is, for the operator's device list and statistics.
//
// A random installation id kept in `installation-id` in the data directory, a machine key hashed
// from the machine GUID, and the computer's name, system version, model and processor, each read
// once per process. Every system program runs by its absolute location with a time limit and is
// killed past it, so a hanging program never holds up a report (nor the account lock around it).
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/random.h"
#include "base/result.h"
#include "platform/paths.h"
#include "platform/system_programs.h"

namespace op {

using namespace std::chrono_literals;

inline constexpr std::string_view kInstallationIdFile = "installation-id";
inline constexpr std::string_view kDeviceIdCreateFailedText = "无法创建设备标识";
inline constexpr std::string_view kFullReportRequestedText = "设备信息需要完整上报";
inline constexpr std::string_view kFallbackDeviceName = "windows desktop";
inline constexpr std::string_view kClientVersion = "3.0.3";
inline constexpr std::string_view kModelScript =
    "@{model=(Get-CimInstance Win32_ComputerSystem).Model;chip=(Get-CimInstance Win32_Processor | "
    "Select-Object -First 1).Name} | ConvertTo-Json -Compress";
inline constexpr std::size_t kDeviceNameMaxChars = 100;
inline constexpr std::size_t kOsVersionMaxChars = 128;
// How long a full report stays fresh before the next one goes out in full again.
inline constexpr auto kFullReportInterval = 3600s;
// The limit of each system program read for the report.
inline constexpr auto kDeviceProgramTimeLimit = 10s;

// The machine key from reg.exe's answer: the hash of the lower-case GUID, or empty.
std::string machine_key_from_reg(const platform::ProgramResult& result, std::string_view application_id);
// Trims, drops control characters (below 32, 127 to 159) and keeps at most `max_chars`.
std::string clean_system_text(std::string_view text, std::size_t max_chars);
// {model, chip} from the model script's output; empty texts when it is no JSON.
std::pair<std::string, std::string> model_and_chip(std::string_view output);

struct DeviceDeps {
  const platform::Paths* paths = nullptr;
  platform::SystemPrograms* programs = nullptr;
  platform::EnvLookup env;
  base::Random* random = nullptr;
  const base::Clock* clock = nullptr;
  std::string application_id;
  std::chrono::milliseconds program_time_limit = kDeviceProgramTimeLimit;
};

class DeviceIdentity {
 public:
  explicit DeviceIdentity(DeviceDeps deps);

  // The full report; the installation id is created on first use.
  base::Result<nlohmann::json> device_descriptor();

  // The compact report {installation, machine_key, compact: true}.
  static nlohmann::json compact_report(const nlohmann::json& descriptor);

  // Whether the next report of the action goes in full (none yet, or the last is an hour old).
  bool full_report_due();
  // A full report was accepted now.
  void note_full_report();
  // A report of the action was accepted: starts the hour when none runs.
  void note_report_accepted();

 private:
  void read_system_values();

  DeviceDeps deps_;
  std::mutex installation_lock_;
  std::once_flag machine_key_once_, name_once_, os_once_, model_once_;
  std::string machine_key_, name_, os_version_, model_, chip_;
  std::mutex last_full_lock_;
  std::optional<std::chrono::steady_clock::time_point> last_full_;
};

}  // namespace op
