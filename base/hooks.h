#pragma once
// Hooks between subsystems are required: a neighbour that is not built yet is passed as a named
// stand-in that answers its own text, never as an empty hook that would silently do nothing. A
// wiring that forgets one is a fault of the build, refused when the object is made.
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

namespace base {

// Answers `hook` itself; an empty one throws std::logic_error naming `name`.
template <class Hook>
const Hook& require_hook(const Hook& hook, std::string_view name) {
  if (!hook) throw std::logic_error(fmt::format("required hook `{}` is missing", name));
  return hook;
}

}  // namespace base
