#include <cstdio>
#include <cstdlib>

#include "base/testing/fuzz.h"

namespace base::fuzz {

void fail(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "fuzz property failed: %s (%s:%d)\n", condition, file, line);
  std::fflush(stderr);
  // libFuzzer keeps the input of an abort as a crash file; the seed driver prints it.
  std::abort();
}

}  // namespace base::fuzz
