// Engine-internal: a view's inspector, hosted in developer-tools windows.
#pragma once

#include <webkit2/webkit2.h>

namespace engine {

class Browser;

// From the view's creation on: whichever way the inspector opens (our menu command or WebKit's own
// "Inspect Element"), it lands in a developer-tools window the browser's client asks for.
void WatchInspector(Browser* browser, WebKitWebView* view);
// Before the view goes: the inspector closes, and its window stays, empty.
void UnwatchInspector(Browser* browser, WebKitWebView* view);

}  // namespace engine
