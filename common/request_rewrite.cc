/*
 * Decides by plain string work which requests leave the network path, which local file requests
 * are refused, and how addresses map to internal schemes and back. TestOriginServes compares whole
 * strings, so a test-origin address has to pass FilterTestOriginUrl first; registered pairs are
 * matched on what SplitSchemeAndHost extracts. No state is kept between calls.
 */
#include "common/request_rewrite.h"

#include <cstring>

namespace client {
namespace {

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

std::string ToLowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool IsFileUrl(const std::string& url) {
  size_t start = url.find_first_not_of(" \t\n\r\f");
  return start != std::string::npos && ToLowerAscii(url.substr(start, 5)) == "file:";
}

bool RefusesFileRequest(const std::string& url, const std::string& committed_url, const std::string& navigating_url,
                        bool redirected) {
  if (!IsFileUrl(url)) return false;
  // Tested before the page's own address, so even a file: page cannot be redirected to a file.
  if (redirected) return true;
  // The match with the allowed navigation is exact: another spelling of the same address does not
  // count.
  return !IsFileUrl(committed_url) && url != navigating_url;
}

std::string FilterTestOriginUrl(const std::string& url) {
  if (!StartsWith(url, kTestOrigin)) return url;
  size_t cut = url.find('?');
  if (cut == std::string::npos) cut = url.find('#');
  std::string base = url.substr(0, cut);
  std::string suffix = cut == std::string::npos ? std::string() : url.substr(cut);
  size_t slash = base.rfind('/');
  if (slash == std::string::npos) return url;
  // Dots in earlier components or in the query do not count: /v1.2/page?x=1.5 becomes
  // /v1.2/page.html?x=1.5.
  if (base.find('.', slash) != std::string::npos) return url;
  return base + ".html" + suffix;
}

bool TestOriginServes(const std::string& filtered_url) {
  // The program carries none of the named pages, so only the dump page is answered.
  return filtered_url == kRequestDumpUrl;
}

std::string TestOriginToInternal(const std::string& url) {
  static const std::string kHttp = "http:";
  if (!StartsWith(url, kTestOrigin)) return "";
  return std::string(kTestOriginScheme) + ":" + url.substr(kHttp.size());
}

std::string InternalToTestOrigin(const std::string& url) {
  std::string prefix = std::string(kTestOriginScheme) + "://tests/";
  if (!StartsWith(url, prefix.c_str())) return "";
  return std::string(kTestOrigin) + url.substr(prefix.size());
}

std::string HeldUrl(const std::string& url) { return std::string(kHeldScheme) + ":" + url; }

bool SplitSchemeAndHost(const std::string& url, std::string* scheme, std::string* host) {
  size_t colon = url.find("://");
  if (colon == std::string::npos || colon == 0) return false;
  // With no delimiter, find_first_of gives npos, and the subtraction still leaves a length far
  // past the end, which substr clamps.
  std::string authority = url.substr(colon + 3, url.find_first_of("/?#", colon + 3) - (colon + 3));
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  std::string name;
  // A bracketed IPv6 host has colons of its own, so it is cut at its bracket: [::1]:80 gives
  // [::1].
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    name = authority.substr(0, close + 1);
  } else {
    name = authority.substr(0, authority.find(':'));
  }
  if (name.empty()) return false;
  *scheme = ToLowerAscii(url.substr(0, colon));
  *host = ToLowerAscii(name);
  return true;
}

// The result points into `pairs` and is valid only while that vector is unchanged. Pairs are
// compared as they stand, so upper case in one would never match.
const HostSchemePair* MatchHostScheme(const std::vector<HostSchemePair>& pairs, const std::string& url) {
  std::string scheme, host;
  if (!SplitSchemeAndHost(url, &scheme, &host)) return nullptr;
  const HostSchemePair* any_domain = nullptr;
  for (const HostSchemePair& pair : pairs) {
    if (pair.first != scheme) continue;
    if (pair.second == host) return &pair;
    if (pair.second.empty()) any_domain = &pair;
  }
  // A pair for the very domain wins over one for every domain.
  return any_domain;
}

}  // namespace client
