#pragma once
// A private temporary directory for one test, removed with everything in it at the end.
#include <stdlib.h>
#ifdef _WIN32
#include <windows.h>

#include <atomic>
#endif

#include <filesystem>
#include <stdexcept>
#include <string>

namespace platform {

class TempDir {
 public:
  TempDir() {
#ifdef _WIN32
    // No mkdtemp here: a name of this process that no earlier directory holds.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 1000 && path_.empty(); ++attempt) {
      auto candidate = std::filesystem::temp_directory_path() /
                       ("corvane-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(counter++));
      if (std::filesystem::create_directory(candidate)) path_ = candidate;
    }
    if (path_.empty()) throw std::runtime_error("no free temporary directory name");
#else
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
#endif
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace platform
