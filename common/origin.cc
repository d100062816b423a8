/*
 * Splits an address with GLib and rebuilds only its scheme, host and port, recursing when one
 * address wraps another.
 */
#include "common/origin.h"

#include <glib.h>

#include <algorithm>
#include <cctype>

namespace client {

namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

int DefaultPort(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  // Matches no real port, so an unlisted scheme keeps its explicit port.
  return -1;
}

}  // namespace

std::string OriginOf(std::string_view url) {
  std::string text(url);
  GUri* uri = g_uri_parse(text.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_PARSE_RELAXED),
                          nullptr);
  if (!uri) return "null";
  std::string scheme = Lower(g_uri_get_scheme(uri));
  const char* host_name = g_uri_get_host(uri);
  std::string host = host_name ? host_name : "";
  int port = g_uri_get_port(uri);
  std::string inner = g_uri_get_path(uri);
  // The getters' strings belong to the parsed address, so they are copied before this.
  g_uri_unref(uri);
  if (scheme == "blob") return OriginOf(inner);
  if (scheme == "file") return "file://";
  if (host.empty()) return "null";
  std::string origin = scheme + "://";
  std::string name = Lower(host);
  // GLib strips an IPv6 host's brackets; "::1" becomes "[::1]" again.
  origin += name.find(':') != std::string::npos ? "[" + name + "]" : name;
  if (port > 0 && port != DefaultPort(scheme)) origin += ":" + std::to_string(port);
  return origin;
}

}  // namespace client
