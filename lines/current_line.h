#pragma once
// The line the running kernel was connected with. Connecting sets it at the end of a successful
// connect; clearing the account's lines empties it. Readers take the lock only to copy it.
#include <mutex>
#include <optional>
#include <string>

#include "lines/node.h"

namespace lines {

struct CurrentLine {
  std::string id;  // the entry id the line was connected under
  Node node;       // the line as it was connected
};

class CurrentLineSlot {
 public:
  std::optional<CurrentLine> get() const {
    std::lock_guard lock(mutex_);
    return line_;
  }
  void set(CurrentLine line) {
    std::lock_guard lock(mutex_);
    line_ = std::move(line);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    line_.reset();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<CurrentLine> line_;
};

}  // namespace lines
