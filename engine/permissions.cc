#include "engine/permissions.h"

namespace engine {
namespace {

gboolean OnPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, Browser*) {
  // Every site may ask where the user is; other requests keep WebKit's default (refused).
  if (!WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return FALSE;
  webkit_permission_request_allow(request);
  return TRUE;
}

}  // namespace

void ConnectPermissions(Browser* browser, WebKitWebView* view, SignalConnections& into) {
  into.emplace_back(view, "permission-request", G_CALLBACK(OnPermissionRequest), browser);
}

}  // namespace engine
