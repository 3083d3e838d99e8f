// The check that the kernel runs the line's groups as written (engine::verify_line_groups) at the
// sizes an account reaches. Its baseline is the same check on a tenth of the lines in the same
// run: a check that grows linearly takes ten times as long on ten times the lines (a ratio near 1),
// one that compares every member with every other takes a hundred times as long (near 10).
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "bench/report.h"
#include "engine/line_selection.h"

namespace {

struct Group {
  nlohmann::json config;
  nlohmann::json answer;
};

// A select group of `lines` members; the kernel lists them in reverse order.
Group group_of(int lines) {
  nlohmann::json members = nlohmann::json::array();
  for (int i = 0; i < lines; ++i) members.push_back(fmt::format("线路 {} · 香港 IPLC {:04}", i % 40, i));
  nlohmann::json all = members;
  std::reverse(all.begin(), all.end());
  Group g;
  g.config = {{"mode", "rule"}, {"proxy-groups", {{{"name", "CORVANE"}, {"type", "select"}, {"proxies", members}}}}};
  g.answer = {{"proxies", {{"CORVANE", {{"type", "Selector"}, {"now", members.front()}, {"all", all}}}}}};
  return g;
}

// Best time of one check, in milliseconds, over batches totalling about `checks` checks.
double best_check_ms(const Group& g, int checks) {
  double best = 1e300;
  for (int b = 0; b < 5; ++b) {
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < checks / 5; ++i) {
      if (!engine::verify_line_groups(g.config, g.answer)) {
        std::fprintf(stderr, "member_check_bench: the check refused a matching group\n");
        std::exit(1);
      }
    }
    best = std::min(best, bench::milliseconds(std::chrono::steady_clock::now() - started) / (checks / 5));
  }
  return best;
}

}  // namespace

int main() {
  const Group small = group_of(500);
  const Group large = group_of(5000);
  double small_ms = best_check_ms(small, 500);
  double large_ms = best_check_ms(large, 50);
  bench::report_ratio("member check of 5,000 lines", fmt::format("{:.3f} ms", large_ms),
                      fmt::format("{:.3f} ms, 10 × the check of 500", 10 * small_ms), large_ms / (10 * small_ms),
                      bench::Goal::kAtMost, 2, "best of five batches each");
  return 0;
}
