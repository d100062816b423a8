// Engine-internal: a view's inspector, hosted in developer-tools windows.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>

#include "engine/signal_connection.h"

namespace engine {

class DevToolsClient;
struct DevToolsWindowSettings;

// Asks for a developer-tools window, to be made as `settings` say; null refuses it.
using DevToolsWindowRequest = std::function<std::shared_ptr<DevToolsClient>(DevToolsWindowSettings* settings)>;

// From the view's creation on: whichever way the inspector opens (our menu command or WebKit's own
// "Inspect Element"), it lands in a developer-tools window that `request` gives. Whoever the
// request serves keeps the connections in `into`.
void WatchInspector(WebKitWebView* view, DevToolsWindowRequest request, SignalConnections& into);
// Before the view goes, given what WatchInspector filled: the inspector closes, and its window
// stays, empty.
void UnwatchInspector(SignalConnections& watch, WebKitWebView* view);

}  // namespace engine
