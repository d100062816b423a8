/*
 * Reads and writes cookies in the web context's store. Both operations are asynchronous: a request
 * allocated on the heap travels as the callback's data and is deleted once its outcome has been
 * reported. Cookies read are converted from libsoup's type and filtered before the visitor sees
 * the first one. A request that cannot start still gets its answer, through a posted task.
 */
#include "engine/cookie_manager.h"

#include <webkit2/webkit2.h>

#include <vector>

#include "engine/cookie_rules.h"
#include "engine/engine.h"
#include "engine/web_context.h"

namespace engine {
namespace {

// The latest time GLib can represent (9999-12-31 23:59:59 UTC).
constexpr int64_t kLatestTime = 253402300799;

// Null while there is no web context; reading then finds no cookies and setting one reports
// failure.
WebKitCookieManager* Manager() {
  WebKitWebContext* context = WebContext();
  if (!context) return nullptr;
  return webkit_website_data_manager_get_cookie_manager(webkit_web_context_get_website_data_manager(context));
}

Cookie FromSoup(SoupCookie* soup) {
  Cookie cookie;
  // libsoup may return null for a text, which a std::string cannot be built from.
  cookie.name = soup_cookie_get_name(soup) ? soup_cookie_get_name(soup) : "";
  cookie.value = soup_cookie_get_value(soup) ? soup_cookie_get_value(soup) : "";
  cookie.domain = soup_cookie_get_domain(soup) ? soup_cookie_get_domain(soup) : "";
  cookie.path = soup_cookie_get_path(soup) ? soup_cookie_get_path(soup) : "";
  cookie.secure = soup_cookie_get_secure(soup);
  cookie.httponly = soup_cookie_get_http_only(soup);
  // No expiry means a session cookie, and has_expires stays false. The time belongs to the soup
  // cookie, so it is not released here.
  if (GDateTime* expires = soup_cookie_get_expires(soup)) {
    cookie.has_expires = true;
    cookie.expires = g_date_time_to_unix(expires);
  }
  return cookie;
}

struct VisitRequest {
  CookieUrl url;
  bool include_http_only;
  std::shared_ptr<CookieVisitor> visitor;
};

void Visit(VisitRequest* request, const std::vector<Cookie>& cookies) {
  int total = static_cast<int>(cookies.size());
  for (int i = 0; i < total; ++i) {
    bool delete_cookie = false;
    // The visitor can stop early but still hears the end, with the full count: stopping at the
    // second of five cookies gives OnVisitComplete(5).
    if (!request->visitor->Visit(cookies[i], i, total, delete_cookie)) break;
  }
  request->visitor->OnVisitComplete(total);
  delete request;
}

void OnCookiesReady(GObject* source, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<VisitRequest*>(data);
  std::vector<Cookie> cookies;
  // The error is not asked for: a failed read gives an empty list, and the visit ends with a total
  // of 0.
  GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
  for (GList* item = list; item; item = item->next) {
    Cookie cookie = FromSoup(static_cast<SoupCookie*>(item->data));
    if (cookie.httponly && !request->include_http_only) continue;
    // The store's own answer may include secure cookies for a plain http address.
    if (!CookieAppliesTo(request->url, cookie)) continue;
    // Collected first and visited afterwards, so that the total and the indexes count only cookies
    // that passed both filters.
    cookies.push_back(std::move(cookie));
  }
  // The list and its cookies are ours to free; FromSoup has copied what it needs.
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  Visit(request, cookies);
}

struct SetRequest {
  std::shared_ptr<SetCookieCallback> callback;
};

void OnCookieAdded(GObject* source, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<SetRequest*>(data);
  gboolean ok = webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
  if (request->callback) request->callback->OnComplete(ok);
  delete request;
}

}  // namespace

void VisitUrlCookies(const std::string& url, bool include_http_only, std::shared_ptr<CookieVisitor> visitor) {
  auto* request = new VisitRequest{{}, include_http_only, std::move(visitor)};
  WebKitCookieManager* manager = Manager();
  if (!manager || !ParseCookieUrl(url, &request->url)) {
    // Nothing to visit; the visit still ends, later, as every visit does.
    PostUITask([request] { Visit(request, {}); });
    return;
  }
  webkit_cookie_manager_get_cookies(manager, url.c_str(), nullptr, OnCookiesReady, request);
}

void SetCookie(const std::string& url, const Cookie& cookie, std::shared_ptr<SetCookieCallback> callback) {
  WebKitCookieManager* manager = Manager();
  CookieUrl parsed;
  if (!manager || !CanSetCookie(url, cookie) || !ParseCookieUrl(url, &parsed)) {
    // Refusals are posted too, so the callback does not run inside this call.
    PostUITask([callback] {
      if (callback) callback->OnComplete(false);
    });
    return;
  }
  // Without a domain the cookie belongs to the address's host alone.
  std::string domain = cookie.domain.empty() ? parsed.host : cookie.domain;
  std::string path = cookie.path.empty() ? "/" : cookie.path;
  // The -1 makes a session cookie; an expiry, if there is one, is set below.
  SoupCookie* soup = soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), domain.c_str(), path.c_str(), -1);
  soup_cookie_set_secure(soup, cookie.secure);
  soup_cookie_set_http_only(soup, cookie.httponly);
  if (cookie.has_expires) {
    // Kept within what GLib can represent, as it returns null for a time out of range. A negative
    // time becomes 0, the start of 1970, which is long expired.
    int64_t when = cookie.expires < 0 ? 0 : (cookie.expires > kLatestTime ? kLatestTime : cookie.expires);
    GDateTime* expires = g_date_time_new_from_unix_utc(when);
    soup_cookie_set_expires(soup, expires);
    g_date_time_unref(expires);
  }
  webkit_cookie_manager_add_cookie(manager, soup, nullptr, OnCookieAdded, new SetRequest{std::move(callback)});
  // Adding does not take over the cookie, so it is freed here without waiting for the result.
  soup_cookie_free(soup);
}

}  // namespace engine
