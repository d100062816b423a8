// A mouse button going down in the page: the client may take it (to drag the host's window);
// otherwise it gives the page the keyboard.
#pragma once

#include <webkit2/webkit2.h>

#include "engine/signal_connection.h"

namespace engine {

class Browser;

void ConnectMousePress(Browser* browser, WebKitWebView* view, SignalConnections& into);

}  // namespace engine
