// What the page may navigate to and open: new windows, new tabs, local files, and responses a
// view cannot show.
#pragma once

#include <webkit2/webkit2.h>

#include "engine/signal_connection.h"

namespace engine {

class Browser;

void ConnectNavigationPolicy(Browser* browser, WebKitWebView* view, SignalConnections& into);

}  // namespace engine
