// Keys the client may take before the page and WebKit see them.
#pragma once

#include <webkit2/webkit2.h>

#include "engine/signal_connection.h"

namespace engine {

class Browser;

// Before WebKit's own key handling.
void ConnectKeys(Browser* browser, WebKitWebView* view, SignalConnections& into);

}  // namespace engine
