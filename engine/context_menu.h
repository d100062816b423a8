// The context menu: WebKit's menu handed to the client as a model and rebuilt from what it left.
#pragma once

#include <webkit2/webkit2.h>

namespace engine {

class Browser;

// For the view's "context-menu" signal.
gboolean OnContextMenu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event, WebKitHitTestResult* hit,
                       Browser* browser);

}  // namespace engine
