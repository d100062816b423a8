// Keys the client may take before the page and WebKit see them.
#pragma once

#include <gtk/gtk.h>

namespace engine {

class Browser;

// For the view's key signals, connected before WebKit's own handler.
gboolean OnKeyEvent(GtkWidget* widget, GdkEventKey* event, Browser* browser);

}  // namespace engine
