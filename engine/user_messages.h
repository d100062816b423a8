// Messages from the page's web process: the client's own, the page's console, and the engine's
// reports and channel set-up.
#pragma once

#include <webkit2/webkit2.h>

#include "engine/signal_connection.h"

namespace engine {

class Browser;

void ConnectUserMessages(Browser* browser, WebKitWebView* view, SignalConnections& into);

}  // namespace engine
