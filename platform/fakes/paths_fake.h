#pragma once
// Paths under one test root: data, cache, resources, tmp, state and run, created on demand.
#include <filesystem>

#include "storage/atomic_file.h"
#include "platform/paths.h"

namespace platform {

class FakePaths final : public Paths {
 public:
  explicit FakePaths(std::filesystem::path root) : root_(std::move(root)) {}

  base::Result<std::filesystem::path> data_dir() const override { return root_ / "data"; }
  base::Result<std::filesystem::path> cache_dir() const override { return root_ / "cache"; }
  base::Result<std::filesystem::path> resources_dir() const override { return root_ / "resources"; }
  base::Result<std::filesystem::path> temp_dir() const override { return made(root_ / "tmp"); }
  base::Result<std::filesystem::path> platform_state_dir() const override { return made(root_ / "state"); }
  base::Result<std::filesystem::path> runtime_dir() const override { return made(root_ / "run"); }

  const std::filesystem::path& root() const { return root_; }

 private:
  static base::Result<std::filesystem::path> made(std::filesystem::path p) {
    TRY_STATUS(storage::create_private_dirs(p));
    return p;
  }
  std::filesystem::path root_;
};

}  // namespace platform
