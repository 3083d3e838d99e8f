#pragma once
// Fuzz targets: each defines `LLVMFuzzerTestOneInput` beside the code it feeds. The same target
// links either libFuzzer (the clang fuzz build, scripts/fuzz) or fuzz_driver.cpp, which runs the
// seeds and a short deterministic random run in the sanitizer build's tests. There every target
// is one entry of a single program, its entry point renamed to corvane_fuzz_<name> by the build.
//
// A target checks properties, not only that nothing crashes: FUZZ_CHECK stops the run with the
// failed condition and the input that broke it, which both drivers then report as a finding.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace base::fuzz {

[[noreturn]] void fail(const char* condition, const char* file, int line);

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The targets of the seed driver's program, in a table the build generates.
struct Target {
  const char* name;
  int (*run)(const std::uint8_t* data, std::size_t size);
};
std::span<const Target> targets();

}  // namespace base::fuzz

#define FUZZ_CHECK(condition) \
  do {                        \
    if (!(condition)) ::base::fuzz::fail(#condition, __FILE__, __LINE__); \
  } while (false)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
