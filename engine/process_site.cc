#include "engine/process_site.h"

#include <glib.h>
#include <libsoup/soup.h>

namespace engine {

std::string SiteOf(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE),
                          nullptr);
  if (!uri) return "";
  std::string scheme = g_uri_get_scheme(uri);
  const char* raw_host = g_uri_get_host(uri);
  std::string host = raw_host ? raw_host : "";
  g_uri_unref(uri);
  for (char& c : scheme) c = g_ascii_tolower(c);
  if (scheme == "file") return "file://";
  if (host.empty()) return "";
  gchar* lower = g_ascii_strdown(host.c_str(), -1);
  host = lower;
  g_free(lower);
  if (!host.empty() && host.back() == '.') host.pop_back();
  // libsoup knows the public suffix list; where it finds no registrable part (an IP address,
  // localhost, a bare suffix) the host stands for itself.
  const char* base = soup_tld_get_base_domain(host.c_str(), nullptr);
  return scheme + "://" + (base ? std::string(base) : host);
}

int RelatedBrowserFor(const std::string& url, const std::vector<ProcessCandidate>& live) {
  std::string site = SiteOf(url);
  if (site.empty()) return 0;
  for (const ProcessCandidate& candidate : live) {
    if (SiteOf(candidate.current_url) == site) return candidate.browser_id;
  }
  return 0;
}

}  // namespace engine
