/*
 * Decides by string checks alone which cookies an address may set and which a request to it may
 * carry. Both answers share one domain match, which compares bytes exactly: ParseCookieUrl lowers
 * the host, and the callers lower the cookie's domain first. CanSetCookie parses its address
 * itself, while CookieAppliesTo expects one already parsed.
 */
#include "engine/cookie_rules.h"

namespace engine {
namespace {

// Takes an unsigned char so that UTF-8 bytes from 0x80 up are not negative and taken for controls.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool HasAny(const std::string& text, const char* forbidden) {
  for (unsigned char c : text) {
    if (IsControl(c)) return true;
    for (const char* f = forbidden; *f; ++f) {
      if (c == static_cast<unsigned char>(*f)) return true;
    }
  }
  return false;
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool ValidHost(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  bool has_label_char = false;
  for (unsigned char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
    if (c != '.') has_label_char = true;
  }
  return has_label_char;
}

// The host equals the domain, or lies below it.
bool DomainMatches(const std::string& host, std::string domain) {
  if (!domain.empty() && domain[0] == '.') domain.erase(0, 1);
  if (domain.empty()) return false;
  if (host == domain) return true;
  return host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

bool ParseCookieUrl(const std::string& url, CookieUrl* out) {
  std::string rest;
  if (url.rfind("http://", 0) == 0) {
    out->secure = false;
    rest = url.substr(7);
  } else if (url.rfind("https://", 0) == 0) {
    out->secure = true;
    rest = url.substr(8);
  } else {
    return false;
  }
  std::string host = Lower(rest.substr(0, rest.find('/')));
  // A port fails here too, as ":" is no host character; out->secure has been written by then,
  // out->host has not.
  if (!ValidHost(host)) return false;
  out->host = host;
  return true;
}

bool CanSetCookie(const std::string& url, const Cookie& cookie) {
  CookieUrl parsed;
  if (!ParseCookieUrl(url, &parsed)) return false;
  // Either may be empty, but not both.
  if (cookie.name.empty() && cookie.value.empty()) return false;
  if (HasAny(cookie.name, ";=") || HasAny(cookie.value, ";")) return false;
  // The limit every browser keeps for one cookie.
  if (cookie.name.size() + cookie.value.size() > 4096) return false;
  if (!cookie.path.empty() && (cookie.path[0] != '/' || HasAny(cookie.path, ";"))) return false;
  if (!cookie.domain.empty() && !DomainMatches(parsed.host, Lower(cookie.domain))) return false;
  if (cookie.secure && !parsed.secure) return false;
  return true;
}

bool CookieAppliesTo(const CookieUrl& url, const Cookie& cookie) {
  if (cookie.secure && !url.secure) return false;
  return cookie.domain.empty() || DomainMatches(url.host, Lower(cookie.domain));
}

}  // namespace engine
