// Engine-internal: browsers by their WebKit views.
#pragma once

#include <webkit2/webkit2.h>

#include "engine/browser.h"

namespace engine {

// The live browser showing `view`, or null. UI thread.
BrowserRef BrowserForView(WebKitWebView* view);

// The browser is closing: the save dialogs of its downloads go, and the downloads are cancelled.
void CancelDownloadsOf(Browser* browser);

}  // namespace engine
