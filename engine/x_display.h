// The X connection GDK shows the browsers' windows on, for the X calls the engine makes itself.
#pragma once

#include <gdk/gdkx.h>

#include "platform/x11_window.h"

namespace engine {

// UI thread.
inline platform::XDisplay* Display() {
  return reinterpret_cast<platform::XDisplay*>(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()));
}

}  // namespace engine
