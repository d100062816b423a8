// The X connection GDK shows the browsers' windows on, for the X calls the engine makes itself.
#pragma once

#include <gdk/gdkx.h>

#include "platform/x11_window.h"

namespace engine {

// UI thread. Null when the toolkit runs on the private display alone (no X server).
inline platform::XDisplay* Display() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return reinterpret_cast<platform::XDisplay*>(GDK_DISPLAY_XDISPLAY(display));
}

}  // namespace engine
