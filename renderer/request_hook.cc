#include "renderer/request_hook.h"

#include <webkit2/webkit-web-extension.h>

#include <map>
#include <string>
#include <vector>

#include "common/request_rewrite.h"

namespace renderer {
namespace {

struct HookState {
  WebKitWebExtension* extension = nullptr;
  // Each owner's pairs, and the owner of each page: a pair holds the requests of its owner's pages
  // alone.
  std::map<int, std::vector<client::HostSchemePair>> pairs;
  std::map<uint64_t, int> page_owners;
};

HookState& State() {
  static HookState state;
  return state;
}

void ReadPairs(GVariant* pairs) {
  if (!pairs || !g_variant_is_of_type(pairs, G_VARIANT_TYPE("a(iss)"))) return;
  State().pairs.clear();
  GVariantIter iter;
  g_variant_iter_init(&iter, pairs);
  gint32 owner = 0;
  const char* scheme = nullptr;
  const char* domain = nullptr;
  while (g_variant_iter_next(&iter, "(i&s&s)", &owner, &scheme, &domain)) State().pairs[owner].emplace_back(scheme, domain);
}

void ReadPageOwners(GVariant* owners) {
  if (!owners || !g_variant_is_of_type(owners, G_VARIANT_TYPE("a(ti)"))) return;
  GVariantIter iter;
  g_variant_iter_init(&iter, owners);
  guint64 page = 0;
  gint32 owner = 0;
  while (g_variant_iter_next(&iter, "(ti)", &page, &owner)) {
    if (owner) {
      State().page_owners[page] = owner;
    } else {
      State().page_owners.erase(page);
    }
  }
}

gboolean OnExtensionMessage(WebKitWebExtension*, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  if (g_strcmp0(name, client::kHostSchemesMessage) == 0) {
    ReadPairs(webkit_user_message_get_parameters(message));
    return TRUE;
  }
  if (g_strcmp0(name, client::kPageOwnersMessage) == 0) {
    ReadPageOwners(webkit_user_message_get_parameters(message));
    return TRUE;
  }
  return FALSE;
}

const client::HostSchemePair* PairFor(WebKitWebPage* page, const std::string& url, int* owner) {
  auto found = State().page_owners.find(webkit_web_page_get_id(page));
  if (found == State().page_owners.end()) return nullptr;
  *owner = found->second;
  auto pairs = State().pairs.find(*owner);
  return pairs == State().pairs.end() ? nullptr : client::MatchHostScheme(pairs->second, url);
}

gboolean OnSendRequest(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected_response,
                       gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  if (!uri) return FALSE;
  std::string url = uri;
  // A main-frame navigation gets here only once the program has allowed it, and the page's address
  // is then already the new one: a file: load the host asked for passes. The document still shown
  // decides the rest.
  // Without site isolation (off in this engine) the main frame is always in the page's process.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const char* shown = webkit_frame_get_uri(webkit_web_page_get_main_frame(page));
  G_GNUC_END_IGNORE_DEPRECATIONS
  const char* navigating = webkit_web_page_get_uri(page);
  if (client::RefusesFileRequest(url, shown ? shown : "", navigating ? navigating : "", redirected_response != nullptr)) {
    return TRUE;
  }
  // The program's own pages come first, as its resource manager answers before any scheme handler.
  if (client::TestOriginServes(client::FilterTestOriginUrl(url))) {
    webkit_uri_request_set_uri(request, client::TestOriginToInternal(url).c_str());
    return FALSE;
  }
  int owner = 0;
  const client::HostSchemePair* pair = PairFor(page, url, &owner);
  if (!pair) return FALSE;
  // Reported before the request goes on, so the host hears of it however long the page waits.
  GVariant* params = g_variant_new("(isss)", owner, pair->first.c_str(), pair->second.c_str(), url.c_str());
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
    GVariant* pairs = g_variant_lookup_value(initialization_data, client::kHostSchemesKey, G_VARIANT_TYPE("a(iss)"));
    ReadPairs(pairs);
    if (pairs) g_variant_unref(pairs);
    GVariant* owners = g_variant_lookup_value(initialization_data, client::kPageOwnersKey, G_VARIANT_TYPE("a(ti)"));
    ReadPageOwners(owners);
    if (owners) g_variant_unref(owners);
  }
  g_signal_connect(extension, "user-message-received", G_CALLBACK(OnExtensionMessage), nullptr);
}

void WatchRequests(WebKitWebPage* page) {
  g_signal_connect(page, "send-request", G_CALLBACK(OnSendRequest), nullptr);
}

}  // namespace renderer
