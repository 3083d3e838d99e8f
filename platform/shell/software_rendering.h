#pragma once
// How the web views draw when there is no GPU to draw with. The graphics library then rasterises
// every frame and every composite of a page on the processor; a few choices make that cost a
// fraction of what the defaults cost. The shell makes them for its own web views, and the
// benchmarks' bare windows make the same ones, so that both are measured alike.
#include <webkit2/webkit2.h>

namespace platform::shell {

// Whether the web views' pages will be drawn in software: without a GPU's render node (or when
// software rendering is forced).
bool renders_in_software();

// For the web processes started after this (call it before any web context exists), unless the
// environment already says otherwise: the page's layers are rasterised by the CPU path of the web
// view's graphics library, which costs a fraction of its GPU path run on an emulated GPU (loading
// the front end took seconds of processor time that way); and Mesa's software rasteriser keeps one
// thread, where a thread per processor spent more time handing the small regions a page redraws
// between them than drawing them.
void prepare_software_rendering();

// For each web view drawn in software: the compositor redraws only what changed instead of the
// whole window for every frame.
void apply_software_rendering(WebKitSettings* settings);

}  // namespace platform::shell
