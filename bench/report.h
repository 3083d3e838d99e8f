#pragma once
// How the benchmarks that scripts/bench runs hand over a figure: one tab-separated row per figure
// with its baseline, their ratio, the goal and the verdict, which scripts/bench gathers into one
// table, so a run reads the same whichever program measured it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace bench {

enum class Goal { kAtMost, kAtLeast };

// The row scripts/bench reads: "row", name, figure, baseline, ratio, goal, verdict, detail. A tab
// or line break inside a field would shift the table, so they become blanks.
inline void print_row(std::vector<std::string> fields) {
  std::string line = "row";
  for (auto& field : fields) {
    std::replace_if(field.begin(), field.end(), [](char c) { return c == '\t' || c == '\n'; }, ' ');
    line += '\t' + field;
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Three significant digits, so a ratio far below one still shows how far.
inline std::string ratio_text(double ratio) { return fmt::format("{:.3g}", ratio); }

// A figure held to a goal on its ratio to the baseline; answers whether it met it.
inline bool report_ratio(const std::string& what, const std::string& figure, const std::string& baseline, double ratio,
                         Goal goal, double limit, const std::string& detail) {
  const bool met = goal == Goal::kAtMost ? ratio <= limit : ratio >= limit;
  print_row({what, figure, baseline, ratio_text(ratio),
             fmt::format("{} {:.2f}", goal == Goal::kAtMost ? "≤" : "≥", limit), met ? "met" : "missed", detail});
  return met;
}

// A figure shown beside its baseline for information, held to no goal.
inline void report_info(const std::string& what, const std::string& figure, const std::string& baseline, double ratio,
                        const std::string& detail) {
  print_row({what, figure, baseline, ratio_text(ratio), "—", "—", detail});
}

inline std::string ms_text(double ms) { return ms >= 100 ? fmt::format("{:.0f} ms", ms) : fmt::format("{:.1f} ms", ms); }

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
