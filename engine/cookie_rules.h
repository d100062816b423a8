// What a response from an address may set as a cookie: the checks that stand before the store.
#pragma once

#include <string>

#include "engine/cookie.h"

namespace engine {

struct CookieUrl {
  bool secure = false;  // https
  std::string host;     // lower case
};

// Parses "http://host" or "https://host" with an optional path; false for anything else,
// including an empty or malformed host.
bool ParseCookieUrl(const std::string& url, CookieUrl* out);

// True when a response from `url` may set `cookie`: a valid address, a name and value without
// separators or control characters, a path starting with "/", a domain that the address's host
// falls under, and a secure cookie only from https.
bool CanSetCookie(const std::string& url, const Cookie& cookie);

// Whether a request to `url` carries `cookie` (the host and the secure rule; the path is the
// store's business).
bool CookieAppliesTo(const CookieUrl& url, const Cookie& cookie);

}  // namespace engine
