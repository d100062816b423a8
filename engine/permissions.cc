/*
 * A page's permission request is either put to the host or settled on the spot. When the host
 * decides, the request is described by kind, origin and address, and its answer comes back through
 * a callback that allows or denies it. When it does not, location is allowed at once and other
 * requests are left to WebKit.
 */
#include "engine/permissions.h"

#include "common/origin.h"
#include "engine/browser_impl.h"
#include "engine/host_decisions.h"

namespace engine {
namespace {

PermissionKind KindOf(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return PermissionKind::kGeolocation;
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return PermissionKind::kNotifications;
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return PermissionKind::kClipboard;
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) return PermissionKind::kDeviceInfo;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // Display capture is also a user media request, so it is told apart before camera and
    // microphone are looked at. With video and audio both set the pair is one kind; without video
    // the answer is the microphone.
    if (webkit_user_media_permission_is_for_display_device(media)) return PermissionKind::kScreen;
    bool video = webkit_user_media_permission_is_for_video_device(media);
    bool audio = webkit_user_media_permission_is_for_audio_device(media);
    if (video && audio) return PermissionKind::kCameraAndMicrophone;
    return video ? PermissionKind::kCamera : PermissionKind::kMicrophone;
  }
  return PermissionKind::kOther;
}

// Unasked: every site may ask where the user is, and gets what the engine gives by itself otherwise
// (pointer lock allowed, the rest refused).
bool AllowedUnasked(WebKitPermissionRequest* request) {
  return WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request) || WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request);
}

// The default answer depends on the request: location and pointer lock are allowed, a camera is
// denied. Any other answer than kAllow denies.
void Decide(WebKitPermissionRequest* request, DecisionAnswer answer) {
  bool allow = answer == DecisionAnswer::kDefault ? AllowedUnasked(request) : answer == DecisionAnswer::kAllow;
  if (allow) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
}

gboolean OnPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, Browser* browser) {
  if (!HostDecides(browser, DecisionKind::kPermission)) {
    if (!WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return FALSE;  // the engine's own default
    webkit_permission_request_allow(request);
    return TRUE;
  }
  DecisionRequest asked;
  asked.kind = DecisionKind::kPermission;
  asked.permission = KindOf(request);
  // The engine does not say which frame asks; the page's is the origin its user sees.
  asked.origin = client::OriginOf(browser->GetCommittedURL());
  asked.url = browser->GetCommittedURL();
  // The callback holds the request as a bare pointer, so it must not run once the request is gone;
  // the request itself goes to AskHost alongside.
  AskHost(browser, asked, G_OBJECT(request),
          [request](DecisionAnswer answer, const std::string&) { Decide(request, answer); });
  // TRUE tells WebKit the request is taken care of, so it does not apply its default while the
  // host's answer is still out.
  return TRUE;
}

}  // namespace

void ConnectPermissions(Browser* browser, WebKitWebView* view, SignalConnections& into) {
  into.emplace_back(view, "permission-request", G_CALLBACK(OnPermissionRequest), browser);
}

}  // namespace engine
