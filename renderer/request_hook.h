// The web process's look at every request before it leaves: requests of host-registered
// (scheme, domain) pairs are reported to the program and held; the test origin's pages that the
// program answers are sent to it.
#pragma once

#include <glib.h>

typedef struct _WebKitWebExtension WebKitWebExtension;
typedef struct _WebKitWebPage WebKitWebPage;

namespace renderer {

// Once per web process, with the initialisation data the program handed over.
void InstallRequestHook(WebKitWebExtension* extension, GVariant* initialization_data);
// For every page of the process.
void WatchRequests(WebKitWebPage* page);

}  // namespace renderer
