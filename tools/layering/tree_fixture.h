#pragma once
// A small source tree in a temporary folder, with a four-layer order, and the project's own tree,
// for the checks' tests.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tools/layering/layering.h"

namespace layering {

class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("layering-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    order_ = parse_layer_order(
        "## Layers\n"
        "1. `base` — bottom\n"
        "2. `platform` — above base\n"
        "3. `engine` `settings` — peers\n"
        "4. `app` `app/program` — top\n");
    ASSERT_TRUE(order_.error.empty()) << order_.error;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories((root_ / path).parent_path());
    std::ofstream(root_ / path) << text;
  }

  std::filesystem::path root_;
  LayerOrder order_;
};

// The project's own tree and the order docs/architecture.md writes under `section`.
inline const std::filesystem::path kProjectRoot = CORVANE_SOURCE_DIR;
inline LayerOrder project_order(std::string_view section = "## Layers") {
  return read_layer_order(kProjectRoot / "docs" / "architecture.md", section);
}

inline std::string report(const std::vector<Violation>& violations) {
  std::string text;
  for (const auto& v : violations) text += v.file + ":" + std::to_string(v.line) + ": " + v.text + "\n";
  return text;
}

}  // namespace layering
