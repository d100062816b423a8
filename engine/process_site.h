// Which live browser a new browser shares its web process with: pages of one site (scheme and
// registrable domain) may share a process, pages of different sites never do.
#pragma once

#include <string>
#include <vector>

namespace engine {

// "http://example.co.uk" for "http://www.example.co.uk:8080/a". An IP address or a host without a
// registrable domain (localhost, a public suffix) is a site of its own; every file: address is one
// site. Empty for addresses that belong to no site (about:, data:, unparsable): those share nothing.
std::string SiteOf(const std::string& url);

struct ProcessCandidate {
  int browser_id = 0;
  std::string current_url;  // the page the browser shows now
};

// The browser whose web process a new browser with first address `url` should join: the first of
// `live` (oldest first) whose current page is of the same site; 0 when there is none.
int RelatedBrowserFor(const std::string& url, const std::vector<ProcessCandidate>& live);

}  // namespace engine
