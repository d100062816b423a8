// What the host hears of the page as it goes: its address, its title, whether it is loading and
// can go back or forward, and whether it has the keyboard focus.
#pragma once

#include <webkit2/webkit2.h>

#include "engine/signal_connection.h"

namespace engine {

class Browser;

void ConnectPageState(Browser* browser, WebKitWebView* view, SignalConnections& into);

}  // namespace engine
