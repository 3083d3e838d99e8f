#include "app/tray_icon.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "app/constants.h"

namespace app {

namespace {

struct Rgb {
  double r, g, b;
};

constexpr Rgb kBackground{0x1f, 0x6f, 0xd6};
constexpr Rgb kMark{0xff, 0xff, 0xff};

// Inside a square of side `side` with corners rounded by `radius`.
bool in_rounded_square(double x, double y, double side, double radius) {
  if (x < 0 || y < 0 || x > side || y > side) return false;
  const double cx = std::clamp(x, radius, side - radius);
  const double cy = std::clamp(y, radius, side - radius);
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
}

// Left of the edge a->b (counter-clockwise sense in screen coordinates).
double edge(double ax, double ay, double bx, double by, double x, double y) {
  return (bx - ax) * (y - ay) - (by - ay) * (x - ax);
}

bool in_triangle(double x, double y, double ax, double ay, double bx, double by, double cx, double cy) {
  const double d1 = edge(ax, ay, bx, by, x, y);
  const double d2 = edge(bx, by, cx, cy, x, y);
  const double d3 = edge(cx, cy, ax, ay, x, y);
  const bool negative = d1 < 0 || d2 < 0 || d3 < 0;
  const bool positive = d1 > 0 || d2 > 0 || d3 > 0;
  return !(negative && positive);
}

bool in_mark(double x, double y) {
  // The sail: a tall triangle leaning on the mast, and a smaller jib in front of it.
  if (in_triangle(x, y, 15.0, 5.0, 15.0, 21.0, 25.0, 21.0)) return true;
  if (in_triangle(x, y, 13.0, 9.0, 13.0, 21.0, 7.0, 21.0)) return true;
  // The hull: a trapezoid under both.
  if (y >= 23.0 && y <= 26.5) {
    const double inset = (y - 23.0) * 0.9;
    return x >= 6.0 + inset && x <= 26.0 - inset;
  }
  return false;
}

}  // namespace

platform::shell::TrayIcon default_tray_icon() {
  constexpr int kSide = kTrayIconSidePixels;
  constexpr int kSamples = 4;  // per axis, for smooth edges
  platform::shell::TrayIcon icon;
  icon.width = kSide;
  icon.height = kSide;
  icon.rgba.resize(kTrayIconValues);
  for (int py = 0; py < kSide; ++py) {
    for (int px = 0; px < kSide; ++px) {
      int cover = 0;
      int mark = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double x = px + (sx + 0.5) / kSamples;
          const double y = py + (sy + 0.5) / kSamples;
          if (!in_rounded_square(x - 1.0, y - 1.0, kSide - 2.0, 7.0)) continue;
          ++cover;
          if (in_mark(x, y)) ++mark;
        }
      }
      const double alpha = static_cast<double>(cover) / (kSamples * kSamples);
      const double t = cover == 0 ? 0.0 : static_cast<double>(mark) / cover;
      auto channel = [&](double bg, double fg) {
        return static_cast<std::uint8_t>(std::lround(bg + (fg - bg) * t));
      };
      auto* p = &icon.rgba[static_cast<std::size_t>(py * kSide + px) * 4];
      p[0] = channel(kBackground.r, kMark.r);
      p[1] = channel(kBackground.g, kMark.g);
      p[2] = channel(kBackground.b, kMark.b);
      p[3] = static_cast<std::uint8_t>(std::lround(alpha * 255.0));
    }
  }
  return icon;
}

}  // namespace app
