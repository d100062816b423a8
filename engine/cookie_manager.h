// The engine's one cookie store, shared by every page and the host: visiting the cookies of an
// address and setting one. No WebKit type appears here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/cookie.h"

namespace engine {


class CookieVisitor {
 public:
  virtual ~CookieVisitor() = default;
  // Called for each cookie, `count` running from 0 to `total` - 1; false stops the visit.
  virtual bool Visit(const Cookie& cookie, int count, int total, bool& delete_cookie) = 0;
  // The visit is over: `total` cookies were offered (0 also when the store could not be read).
  virtual void OnVisitComplete(int /*total*/) {}
};

class SetCookieCallback {
 public:
  virtual ~SetCookieCallback() = default;
  virtual void OnComplete(bool success) = 0;
};

// Both on the engine's UI thread, which also stands for the IO thread; results come there later.
// The cookies a request to `url` would carry, in the store's order; HttpOnly ones only when asked.
void VisitUrlCookies(const std::string& url, bool include_http_only, std::shared_ptr<CookieVisitor> visitor);
// Sets `cookie` as a response from `url` could; a cookie that such a response could not set
// fails. An expiry in the past removes the cookie of that name, domain and path.
void SetCookie(const std::string& url, const Cookie& cookie, std::shared_ptr<SetCookieCallback> callback);

}  // namespace engine
