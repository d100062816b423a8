// The web process a browser's page is in: which one it is, the page's id there, and its end when
// nobody asked for it.
#pragma once

#include <webkit2/webkit2.h>

#include "engine/signal_connection.h"

namespace engine {

class Browser;

void ConnectWebProcessWatch(Browser* browser, WebKitWebView* view, SignalConnections& into);
// A page tells which web process it is in each time it loads, in a message of the engine's own.
void OnWebProcessReported(Browser* browser, WebKitUserMessage* message);
// TRELL_TRACE_WEB_PROCESSES=1: every change of a page's process, and the warm process coming up,
// go to the log, for diagnosis.
bool TraceWebProcesses();

}  // namespace engine
