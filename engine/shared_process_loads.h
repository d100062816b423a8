// The host's loads in browsers that share a web process begin one at a time until WebKit has let
// the process in on the site. When a page of a process asks to go to a new site, WebKit tells the
// network process that this web process may act for that site, and lets the page go on only once
// the network process has heard it; another page of the same process asking for the same site
// meanwhile is let go at once, and its request can reach the network process before that word
// does. The network process then ends the web process as an impostor, and WebKit reloads the first
// page elsewhere but leaves the other blank for good, telling no one. UI thread.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "engine/signal_connection.h"

namespace engine {

class Browser;

// A load that ends with its web process begins never.
void ConnectSharedProcessLoads(Browser* browser, WebKitWebView* view, SignalConnections& into);
// Loads `url`, the host's address, in the browser's view: at once, unless another browser in its
// web process has a load of the host's that WebKit has not yet begun; then once that one has (or
// after a while, with a warning). A later address for a browser still waiting replaces the one
// it waits with.
void RequestHostLoad(Browser* browser, const std::string& url);
// The browser's load of the host's has begun (`began`: the loads held for its site go at once),
// or failed, or will never begin (the next held load goes alone).
void HostLoadSettled(Browser* browser, bool began);
// The host stopped the browser: a load still waiting is dropped.
void DropHeldLoad(Browser* browser);

}  // namespace engine
