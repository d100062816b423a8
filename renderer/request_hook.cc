#include "renderer/request_hook.h"

#include <webkit2/webkit-web-extension.h>

#include <string>
#include <vector>

#include "common/request_rewrite.h"

namespace renderer {
namespace {

struct HookState {
  WebKitWebExtension* extension = nullptr;
  std::vector<client::HostSchemePair> pairs;
};

HookState& State() {
  static HookState state;
  return state;
}

void ReadPairs(GVariant* pairs) {
  State().pairs.clear();
  if (!pairs || !g_variant_is_of_type(pairs, G_VARIANT_TYPE("a(ss)"))) return;
  GVariantIter iter;
  g_variant_iter_init(&iter, pairs);
  const char* scheme = nullptr;
  const char* domain = nullptr;
  while (g_variant_iter_next(&iter, "(&s&s)", &scheme, &domain)) State().pairs.emplace_back(scheme, domain);
}

gboolean OnExtensionMessage(WebKitWebExtension*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), client::kHostSchemesMessage) != 0) return FALSE;
  ReadPairs(webkit_user_message_get_parameters(message));
  return TRUE;
}

gboolean OnSendRequest(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected_response,
                       gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  if (!uri) return FALSE;
  std::string url = uri;
  // A main-frame navigation gets here only once the program has allowed it, and the page then
  // already shows its new address: a file: load the host asked for passes, a page's reads do not.
  const char* page_uri = webkit_web_page_get_uri(page);
  if (client::RefusesFileRequest(url, page_uri ? page_uri : "", redirected_response != nullptr)) return TRUE;
  // The program's own pages come first, as its resource manager answers before any scheme handler.
  if (client::TestOriginServes(client::FilterTestOriginUrl(url))) {
    webkit_uri_request_set_uri(request, client::TestOriginToInternal(url).c_str());
    return FALSE;
  }
  const client::HostSchemePair* pair = client::MatchHostScheme(State().pairs, url);
  if (!pair) return FALSE;
  // Reported before the request goes on, so the host hears of it however long the page waits.
  GVariant* params = g_variant_new("(sss)", pair->first.c_str(), pair->second.c_str(), url.c_str());
  webkit_web_extension_send_message_to_context(State().extension,
                                               webkit_user_message_new(client::kSchemeRequestMessage, params),
                                               nullptr, nullptr, nullptr);
  webkit_uri_request_set_uri(request, client::HeldUrl(url).c_str());
  return FALSE;
}

}  // namespace

void InstallRequestHook(WebKitWebExtension* extension, GVariant* initialization_data) {
  State().extension = extension;
  if (initialization_data && g_variant_is_of_type(initialization_data, G_VARIANT_TYPE("a{sv}"))) {
    GVariant* pairs = g_variant_lookup_value(initialization_data, client::kHostSchemesKey, G_VARIANT_TYPE("a(ss)"));
    ReadPairs(pairs);
    if (pairs) g_variant_unref(pairs);
  }
  g_signal_connect(extension, "user-message-received", G_CALLBACK(OnExtensionMessage), nullptr);
}

void WatchRequests(WebKitWebPage* page) {
  g_signal_connect(page, "send-request", G_CALLBACK(OnSendRequest), nullptr);
}

}  // namespace renderer
