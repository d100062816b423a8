// Engine-internal: the process's one web context and the settings every view gets.
#pragma once

#include <webkit2/webkit2.h>

namespace engine {

// Null before Initialize and after Shutdown. UI thread only.
WebKitWebContext* WebContext();
// A new settings object carrying what the engine switches asked for.
WebKitSettings* NewViewSettings();
// Every download of the context goes through the save dialog of the browser that started it.
void WatchDownloads(WebKitWebContext* context);

}  // namespace engine
