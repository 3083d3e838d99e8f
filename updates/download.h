#pragma once
// The package download: the release's URL and its mirrors in two passes, the whole package in
// memory, progress to every window, verification, and the update cache only at the end, so a
// failed or cancelled download never leaves a partial file behind.
//
// It serves the front end's `update_download` command (and `update_cancel`, which stops it),
// registered in app/commands_updates.cpp. The updater component's `shell.updater.download` and
// `shell.updater.download_and_install` take the other download path, `fetch_package` in
// updates/updater_commands.cpp, which reports to the calling window alone and never touches the
// update cache.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/paths.h"
#include "updates/constants.h"
#include "updates/package.h"
#include "updates/release.h"
#include "updates/state.h"

namespace updates {

// Where `update-progress` goes: every window of the application. Failures to send are ignored.
class ProgressEvents {
 public:
  virtual ~ProgressEvents() = default;
  virtual void send(const nlohmann::json& progress) = 0;
};

struct DownloadLimits {
  std::size_t max_bytes = kMaxPackageBytes;
  std::chrono::milliseconds connect{12'000};
  // The longest wait for the answer's head after the request went out, and for each further
  // piece of the body.
  std::chrono::milliseconds head{30'000};
  std::chrono::milliseconds chunk{30'000};
  std::chrono::milliseconds pause{1'000};
  std::chrono::milliseconds progress_interval{250};
};

struct DownloadDeps {
  Updates& state;
  const PackageTrust& trust;
  const platform::Paths& paths;
  ProgressEvents& events;
  DownloadLimits limits{};
  std::optional<std::filesystem::path> test_trust_file;  // test builds only
  std::vector<std::string> test_connect_to;             // test builds only
};

// The release's URL, then up to four mirrors of the release document that pass the signed rule
// and are not in the list yet.
std::vector<std::string> download_candidates(const Update& release);

// `UpdateProgress`, its keys in ascending order.
nlohmann::json progress_event(std::string_view version, std::string_view stage, std::uint64_t downloaded,
                              std::optional<std::uint64_t> total, std::optional<double> speed, int attempt);

// Blocking: the whole download, from the busy flag to the package in the cache. Null when the
// package is cached and verified, else one error text.
base::Status update_download(const DownloadDeps& deps, const std::optional<std::string>& version);

// Raises the running download's cancel; nothing when none runs.
base::Status update_cancel(Updates& state);

// The package as it arrives: one block grown in place, so a package of n bytes takes n bytes
// and a bounded margin rather than twice n while the block moves.
class PackageBuffer {
 public:
  PackageBuffer() = default;
  PackageBuffer(const PackageBuffer&) = delete;
  PackageBuffer& operator=(const PackageBuffer&) = delete;
  PackageBuffer(PackageBuffer&& other) noexcept;
  PackageBuffer& operator=(PackageBuffer&& other) noexcept;
  ~PackageBuffer();

  // False when the memory cannot be had.
  bool reserve(std::size_t bytes);
  bool append(std::string_view bytes);
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// One attempt at one URL, for tests and the benchmark: the package bytes or the attempt's text.
struct AttemptEnv {
  const Update& release;
  const DownloadLimits& limits;
  const CancelSignal& cancel;
  ProgressEvents& events;
  std::optional<std::filesystem::path> test_trust_file;
  std::vector<std::string> test_connect_to;
};
base::Result<PackageBuffer> download_attempt(const AttemptEnv& env, const std::string& url, int attempt);

}  // namespace updates
