#include "engine/subframe_errors.h"

#include <vector>

#include "engine/browser_impl.h"
#include "engine/load_error.h"

namespace engine {
namespace {

void OnSubframeResourceFailed(WebKitWebResource* resource, GError* error, Browser* browser) {
  const char* uri = webkit_web_resource_get_uri(resource);
  int code = MapLoadError(g_quark_to_string(error->domain), error->code, error->message ? error->message : "");
  browser->client()->OnLoadError(Ref(browser), false, code, error->message ? error->message : "", uri ? uri : "");
}

void OnSubframeResourceFailedWithTlsErrors(WebKitWebResource* resource, GTlsCertificate*, GTlsCertificateFlags errors,
                                           Browser* browser) {
  const char* uri = webkit_web_resource_get_uri(resource);
  browser->client()->OnLoadError(Ref(browser), false, MapCertificateError(errors), "certificate error",
                                 uri ? uri : "");
}

// Sub-frame documents have no load signals of their own; their main resource stands for them.
// The engine marks navigation requests: with a fetch destination where the origin is trusted,
// and with Upgrade-Insecure-Requests on every document request.
void OnResourceLoadStarted(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest* request,
                           Browser* browser) {
  if (resource == webkit_web_view_get_main_resource(view)) return;
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  if (!headers) return;
  const char* destination = soup_message_headers_get_one(headers, "Sec-Fetch-Dest");
  bool frame_document = destination ? (g_strcmp0(destination, "iframe") == 0 || g_strcmp0(destination, "frame") == 0)
                                    : soup_message_headers_get_one(headers, "Upgrade-Insecure-Requests") != nullptr;
  if (!frame_document) return;
  // The view lets go of a page's resources as it moves on; what they leave is a weak reference.
  SignalConnections& watched = browser->impl()->subframe_resource_signals;
  std::erase_if(watched, [](const SignalConnection& connection) { return !connection.IsConnected(); });
  watched.emplace_back(resource, "failed", G_CALLBACK(OnSubframeResourceFailed), browser);
  watched.emplace_back(resource, "failed-with-tls-errors", G_CALLBACK(OnSubframeResourceFailedWithTlsErrors),
                       browser);
}

}  // namespace

void ConnectSubframeErrors(Browser* browser, WebKitWebView* view, SignalConnections& into) {
  into.emplace_back(view, "resource-load-started", G_CALLBACK(OnResourceLoadStarted), browser);
}

}  // namespace engine
