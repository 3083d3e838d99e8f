#pragma once
#include "platform/shell/window_facet.h"

namespace app {

// Brings the main window forward: centred when it was hidden and not maximised, then shown,
// restored from the task bar and focused. Callable from any thread; failures of the single steps
// are ignored, a missing window makes it do nothing.
void show_main_window(platform::shell::WindowFacet& shell);

}  // namespace app
