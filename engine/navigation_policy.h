// What the page may navigate to and open: new windows, new tabs, local files, and responses a
// view cannot show.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "engine/host_decisions.h"
#include "engine/signal_connection.h"

namespace engine {

class Browser;

void ConnectNavigationPolicy(Browser* browser, WebKitWebView* view, SignalConnections& into);
// The address a navigation goes to; empty when it has none.
std::string RequestUri(WebKitNavigationAction* action);
// What the host is asked about a navigation or a new window of the browser's page.
DecisionRequest NavigationRequest(Browser* browser, DecisionKind kind, WebKitNavigationAction* action);

}  // namespace engine
