// Engine-internal: browsers by their WebKit views.
#pragma once

#include <webkit2/webkit2.h>

#include "engine/browser.h"

namespace engine {

// The live browser showing `view`, or null. UI thread.
BrowserRef BrowserForView(WebKitWebView* view);

}  // namespace engine
