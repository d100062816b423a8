// Engine-internal: the process's one web context and the settings every view gets.
#pragma once

#include <webkit2/webkit2.h>

namespace engine {

// Null before Initialize and after Shutdown. UI thread only.
WebKitWebContext* WebContext();
// A new settings object carrying what the engine switches asked for.
WebKitSettings* NewViewSettings();

}  // namespace engine
