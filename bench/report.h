#pragma once
// How the benchmarks that scripts/bench runs print a figure: one line per ratio, with the goal it
// is held to and whether it met it, so a run reads the same whichever program printed it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

enum class Goal { kAtMost, kAtLeast };

// Prints "<what>: <ratio> (goal ≤|≥ <limit>) met|NOT MET  [<detail>]"; answers whether it met it.
inline bool report_ratio(const std::string& what, double ratio, Goal goal, double limit, const std::string& detail) {
  bool met = goal == Goal::kAtMost ? ratio <= limit : ratio >= limit;
  std::printf("%-44s %8.2f   (goal %s %.2f) %-8s %s\n", what.c_str(), ratio, goal == Goal::kAtMost ? "≤" : "≥", limit,
              met ? "met" : "NOT MET", detail.c_str());
  std::fflush(stdout);
  return met;
}

// Prints a ratio shown for information, held to no goal, in the same columns as report_ratio.
inline void report_info(const std::string& what, double ratio, const std::string& detail) {
  std::printf("%-44s %8.2f   (for information)       %s\n", what.c_str(), ratio, detail.c_str());
  std::fflush(stdout);
}

inline double milliseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace bench
