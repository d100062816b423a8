// Engine-internal: browsers by their WebKit views.
#pragma once

#include <webkit2/webkit2.h>

#include "engine/browser.h"

namespace engine {

// The live browser showing `view`, or null. UI thread.
BrowserRef BrowserForView(WebKitWebView* view);

// UI thread. The registered pairs of `owner` apply to the page's requests from now on; owner 0: none.
void SetPageSchemeOwner(uint64_t page_id, int owner);

// The browser is closing: the save dialogs of its downloads go, and the downloads are cancelled.
void CancelDownloadsOf(Browser* browser);

}  // namespace engine
