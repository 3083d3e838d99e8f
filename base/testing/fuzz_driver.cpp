// The driver of a fuzz target outside libFuzzer: every seed once, then a fixed number of inputs
// made from the seeds by small random changes (a fixed start, so a run can be repeated). A finding
// aborts, as under libFuzzer; the driver first prints the input that caused it, escaped, so the
// test's log is enough to add it as a seed.
//
//   corvane_fuzz_seeds <target> [-runs=N] [-seed=S] path...   (a path is a seed file or a folder of them)

#include <csignal>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/testing/fuzz.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const Bytes* g_current = nullptr;
int (*g_target)(const std::uint8_t*, std::size_t) = nullptr;
const char* g_origin = "";

void print_current() {
  if (!g_current) return;
  std::fprintf(stderr, "fuzz input (%s, %zu bytes): \"", g_origin, g_current->size());
  for (std::uint8_t b : *g_current) {
    if (b == '"' || b == '\\') std::fprintf(stderr, "\\%c", b);
    else if (b >= 0x20 && b < 0x7f) std::fputc(b, stderr);
    else std::fprintf(stderr, "\\x%02x", b);
  }
  std::fprintf(stderr, "\"\n");
  g_current = nullptr;  // once, though a sanitizer's end both calls back and aborts
}

extern "C" void on_abort(int) {
  print_current();
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

void run(const Bytes& input, const char* origin) {
  g_current = &input;
  g_origin = origin;
  // A copy of exactly the input's size, so a read one byte past it is a sanitizer report.
  auto* copy = static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(input.size(), 1)));
  std::copy(input.begin(), input.end(), copy);
  g_target(copy, input.size());
  std::free(copy);
  g_current = nullptr;
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Bytes that parsers of text often turn on.
constexpr std::uint8_t kInteresting[] = {0, 1, 0x7f, 0x80, 0xff, '\n', '\r', ' ', '"', '\\', '/', ':', '-', '.',
                                         ',', '[', ']', '{', '}', '0', '9', 'a', 'f', 'F', '%', '@', '#', '?'};

Bytes mutate(Bytes input, const std::vector<Bytes>& seeds, std::mt19937_64& random) {
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(random() % n); };
  const int changes = 1 + static_cast<int>(pick(4));
  for (int i = 0; i < changes; ++i) {
    switch (pick(7)) {
      case 0:  // flip a bit
        if (!input.empty()) input[pick(input.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
        break;
      case 1:  // replace a byte
        if (!input.empty()) input[pick(input.size())] = kInteresting[pick(std::size(kInteresting))];
        break;
      case 2:  // insert a byte
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(pick(input.size() + 1)),
                     kInteresting[pick(std::size(kInteresting))]);
        break;
      case 3: {  // erase a stretch
        if (input.empty()) break;
        const std::size_t at = pick(input.size());
        const std::size_t n = 1 + pick(std::min<std::size_t>(8, input.size() - at));
        input.erase(input.begin() + static_cast<std::ptrdiff_t>(at), input.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 4: {  // repeat a stretch
        if (input.empty() || input.size() > 4096) break;
        const std::size_t at = pick(input.size());
        const std::size_t n = 1 + pick(std::min<std::size_t>(16, input.size() - at));
        const Bytes part(input.begin() + static_cast<std::ptrdiff_t>(at), input.begin() + static_cast<std::ptrdiff_t>(at + n));
        input.insert(input.begin() + static_cast<std::ptrdiff_t>(pick(input.size() + 1)), part.begin(), part.end());
        break;
      }
      case 5: {  // splice with another seed
        const Bytes& other = seeds[pick(seeds.size())];
        const std::size_t keep = pick(input.size() + 1), from = pick(other.size() + 1);
        input.resize(keep);
        input.insert(input.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
      default:  // cut the end
        input.resize(pick(input.size() + 1));
        break;
    }
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 2000;
  std::uint64_t start = 67;
  std::vector<Bytes> seeds;
  const std::string name = argc > 1 ? argv[1] : "";
  for (const auto& target : base::fuzz::targets()) {
    if (name == target.name) g_target = target.run;
  }
  if (!g_target) {
    std::fprintf(stderr, "fuzz driver: no target named \"%s\"; the targets:", name.c_str());
    for (const auto& target : base::fuzz::targets()) std::fprintf(stderr, " %s", target.name);
    std::fprintf(stderr, "\n");
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("-runs=")) {
      runs = std::strtol(arg.c_str() + 6, nullptr, 10);
    } else if (arg.starts_with("-seed=")) {
      start = std::strtoull(arg.c_str() + 6, nullptr, 10);
    } else if (fs::is_directory(arg)) {
      std::vector<fs::path> files;
      for (const auto& entry : fs::directory_iterator(arg)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
      for (const auto& file : files) seeds.push_back(read_file(file));
    } else if (fs::is_regular_file(arg)) {
      seeds.push_back(read_file(arg));
    } else {
      std::fprintf(stderr, "fuzz driver: no seed file or folder %s\n", arg.c_str());
      return 2;
    }
  }
  if (seeds.empty()) {
    std::fprintf(stderr, "fuzz driver: no seeds given\n");
    return 2;
  }
  std::signal(SIGABRT, on_abort);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(print_current);
#endif
  for (const auto& seed : seeds) run(seed, "seed");
  std::mt19937_64 random(start);
  for (long i = 0; i < runs; ++i) {
    const Bytes input = mutate(seeds[random() % seeds.size()], seeds, random);
    run(input, "mutated");
  }
  std::printf("fuzz driver: %zu seeds and %ld changed inputs, no finding\n", seeds.size(), runs);
  return 0;
}
