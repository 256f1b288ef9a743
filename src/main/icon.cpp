// The application icon, drawn once: a rounded teal square with a dark "t".
#include <array>
#include <cmath>

#include "main/shell.hpp"

namespace tw::shell {

const unsigned char* app_icon_rgba() {
  // Filled on the first call and kept until the program ends, so callers may hold the pointer but
  // must not free it.
  static const std::array<unsigned char, 32 * 32 * 4> icon = [] {
    std::array<unsigned char, 32 * 32 * 4> px{};
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        unsigned char* p = &px[(y * 32 + x) * 4];
        // Rounded square: corners of radius 7.
        const double cx = x < 7 ? 7 - x : (x > 24 ? x - 24 : 0);
        const double cy = y < 7 ? 7 - y : (y > 24 ? y - 24 : 0);
        // cx and cy count pixels into a corner zone and are 0 between the zones: (2,2) gives
        // hypot(5,5) = 7.07 and is cut, (3,2) gives 6.4 and stays.
        const bool inside = std::hypot(cx, cy) <= 7.0;
        const bool stem = x >= 14 && x <= 17 && y >= 7 && y <= 24;
        const bool bar = y >= 11 && y <= 13 && x >= 10 && x <= 22;
        const bool foot = y >= 22 && y <= 24 && x >= 14 && x <= 21;
        // Skipped pixels keep the zeros of px{}, alpha included, so the corners are transparent.
        if (!inside) continue;
        if (stem || bar || foot) {
          p[0] = 6, p[1] = 32, p[2] = 29;
        } else {
          p[0] = 79, p[1] = 179, p[2] = 169;
        }
        p[3] = 255;
      }
    }
    return px;
  }();
  return icon.data();
}

}  // namespace tw::shell
