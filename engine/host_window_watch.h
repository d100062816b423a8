// The host's window around a browser, as X reports it: its size is the browser's, and its end is
// the browser's close. The browser's own window being mapped there is the browser's creation.
#pragma once

#include <gtk/gtk.h>

#include "engine/signal_connection.h"
#include "platform/x11_window.h"

namespace engine {

class Browser;

// Starts watching the host's window `parent`; events of it from before the serial returned are
// another window's that had the same id.
unsigned long WatchHostWindow(platform::XDisplay* display, unsigned long parent);
void ConnectHostWindowWatch(Browser* browser, GtkWidget* window, SignalConnections& into);
// An off-screen browser's first load, held until its window is drawn at its scale, goes once it is.
void StartFirstLoadAtScale(Browser* browser);

}  // namespace engine
