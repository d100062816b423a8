// The main frame's loads: their start, commit, end and failure, as the host hears of them; and
// addresses of schemes the engine cannot load, handed to the desktop.
#pragma once

#include <webkit2/webkit2.h>

#include "engine/signal_connection.h"

namespace engine {

class Browser;

void ConnectLoadSignals(Browser* browser, WebKitWebView* view, SignalConnections& into);

}  // namespace engine
