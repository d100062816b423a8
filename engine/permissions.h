// What a page is allowed when it asks: where the user is, and nothing else, unless its host decides.
#pragma once

#include <webkit2/webkit2.h>

#include "engine/signal_connection.h"

namespace engine {

class Browser;

void ConnectPermissions(Browser* browser, WebKitWebView* view, SignalConnections& into);

}  // namespace engine
