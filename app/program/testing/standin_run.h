#pragma once
// The operator stand-in for tests of the program as wired (which trust its authority through
// OperatorTarget, as the local run's build does); every kernel the program starts reads a control
// file of the test's.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/e2e/operator_standin.h"
#include "operator/constants.h"
#include "storage/atomic_file.h"

namespace program::testing {

// Starts the stand-in under `root`; `control` names the kernels' control file, empty at first.
inline ::testing::AssertionResult start_operator_standin(const std::filesystem::path& root,
                                                         std::unique_ptr<e2e::OperatorStandIn>& standin,
                                                         std::filesystem::path& control) {
  auto started = e2e::OperatorStandIn::start(root / "operator");
  if (!started) return ::testing::AssertionFailure() << started.error().text;
  standin = std::move(*started);
  control = root / "kernel-control.json";
  if (!storage::write_file_atomic(control, "{}")) return ::testing::AssertionFailure() << "no control file";
  ::setenv("PELK_STANDIN_CONTROL", control.c_str(), 1);
  return ::testing::AssertionSuccess();
}

// Stops the stand-in (once the program that talked to it is gone) and forgets the settings.
inline void stop_operator_standin(std::unique_ptr<e2e::OperatorStandIn>& standin) {
  ::unsetenv("PELK_STANDIN_CONTROL");
  if (!standin) return;
  auto stopped = standin->stop();
  EXPECT_TRUE(stopped) << (stopped ? "" : stopped.error().text);
  standin.reset();
}

}  // namespace program::testing
