#pragma once
// Code decides on an error's kind (base::ErrorKind), never on its wording, so a text can be
// reworded without changing what the code does. This check finds the places that read an error's
// text to decide something: a comparison (`x.error().text == k`, `k != error.text`), a search in it
// (`.find(...)`, `.starts_with(...)`, a regex), a predicate called on it (`is_gone(x.error().text)`),
// and the same on a name bound to the text (`const std::string& text = x.error().text;`). An
// error is an expression ending in `error()` or a name `error`, `err`, `failure`, `cause` or one
// ending in `_error`; its text is the member `text` or the call `text()`.
#include <filesystem>
#include <string>
#include <vector>

#include "tools/layering/layering.h"

namespace layering {

// A finding in `file` whose line holds `mark` is allowed, for `reason`.
struct ErrorTextException {
  std::string file;
  std::string mark;
  std::string reason;
};

struct ErrorTextRules {
  // The documented exceptions: texts that come from outside the client and carry no kind.
  std::vector<ErrorTextException> exceptions;
  // Places still deciding on a text of the client's own, to be converted to the kind.
  std::vector<ErrorTextException> not_yet_converted;
};

// The rules of this tree.
const ErrorTextRules& project_error_text_rules();

// Every place in a C or C++ source under `root` that decides on an error's text, except those the
// rules allow. Tests and their helpers (`*_test.cpp`, `*_fuzz.cpp`, `testing/` and `fakes/`
// folders) look at texts on purpose and are left out. An entry of either list that allows nothing
// is reported too, so the lists only shrink.
std::vector<Violation> check_error_texts(const std::filesystem::path& root, const ErrorTextRules& rules);

}  // namespace layering
