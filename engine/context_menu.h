// The context menu: WebKit's menu handed to the client as a model and rebuilt from what it left.
#pragma once

#include <webkit2/webkit2.h>

#include "engine/signal_connection.h"

namespace engine {

class Browser;

void ConnectContextMenu(Browser* browser, WebKitWebView* view, SignalConnections& into);

}  // namespace engine
