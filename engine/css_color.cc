/*
 * Lets GDK parse the colour text, then packs its fractional channels into one 32-bit number.
 */
#include "engine/css_color.h"

#include <gdk/gdk.h>

#include <cmath>

namespace engine {

bool ParseCssColor(const std::string& text, uint32_t* argb) {
  GdkRGBA rgba;
  if (text.empty() || !gdk_rgba_parse(&rgba, text.c_str())) return false;
  // Rounds to nearest: alpha 0.5 gives 127.5, hence 128 (0x80).
  auto channel = [](double v) { return static_cast<uint32_t>(std::lround(v * 255.0)) & 0xFF; };
  *argb = channel(rgba.alpha) << 24 | channel(rgba.red) << 16 | channel(rgba.green) << 8 | channel(rgba.blue);
  return true;
}

}  // namespace engine
