// Failed loads of sub-frame documents, which have no load signals of their own: the host hears
// of them as errors outside the main frame.
#pragma once

#include <webkit2/webkit2.h>

#include "engine/signal_connection.h"

namespace engine {

class Browser;

// The browser keeps the connections on the view in `into`, and those on each sub-frame
// document's resource in its own list.
void ConnectSubframeErrors(Browser* browser, WebKitWebView* view, SignalConnections& into);

}  // namespace engine
