// How web processes hand requests to the program: the test origin's pages and the requests of
// host-registered (scheme, domain) pairs leave the network path for internal schemes that the
// program serves. Shared by both ends, so that the names and the rules cannot drift apart.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace client {

// The built-in pseudo-site and its request dump page.
inline constexpr char kTestOrigin[] = "http://tests/";
inline constexpr char kRequestDumpUrl[] = "http://tests/request.html";

// Requests of a registered pair go here and are never answered, so the page keeps waiting.
inline constexpr char kHeldScheme[] = "trell-held";
// Test-origin requests that the program answers go here.
inline constexpr char kTestOriginScheme[] = "trell-tests";

// Engine-internal messages. A pair applies to the pages of the owner (a host connection) that
// registered it, and to no other page. Program to web process: every owner's pairs (a(iss): owner,
// scheme, domain) and which owner a page has (a(ti): page id, owner; owner 0 forgets the page).
// Web process to program: a held request ((isss): owner, scheme, domain, URL).
inline constexpr char kHostSchemesMessage[] = "trell-engine.host-schemes";
inline constexpr char kPageOwnersMessage[] = "trell-engine.page-owners";
inline constexpr char kSchemeRequestMessage[] = "trell-engine.scheme-request";
// Keys of the same in the web processes' initialisation data.
inline constexpr char kHostSchemesKey[] = "host-schemes";
inline constexpr char kPageOwnersKey[] = "page-owners";

// (scheme, domain), both lower case; an empty domain stands for every domain.
using HostSchemePair = std::pair<std::string, std::string>;

// The resource manager's URL filter: a test-origin URL whose last path component has no dot gets
// ".html" before its "?" or "#" part; everything else is returned unchanged.
std::string FilterTestOriginUrl(const std::string& url);

// True when the program answers this test-origin URL (after the filter): the dump page, or a
// page it carries. Everything else goes on to the network as any address would.
bool TestOriginServes(const std::string& filtered_url);

// "http://tests/x" <-> "trell-tests://tests/x"; anything else gives "".
std::string TestOriginToInternal(const std::string& url);
std::string InternalToTestOrigin(const std::string& url);

// "trell-held:" + the original address, which stays readable where the address shows.
std::string HeldUrl(const std::string& url);

// The URL's scheme and host, lower case; false when it has no "scheme://host" form.
bool SplitSchemeAndHost(const std::string& url, std::string* scheme, std::string* host);

// The registered pair that `url` falls under, or null.
const HostSchemePair* MatchHostScheme(const std::vector<HostSchemePair>& pairs, const std::string& url);

std::string ToLowerAscii(std::string text);

// Whether `url` names a local file (scheme "file", any case; leading blanks as WebKit skips them).
bool IsFileUrl(const std::string& url);

// Local files are for file: pages alone: web security is relaxed between web origins, which in
// this engine would open the user's files to every page as well. True when a request for `url`
// must be refused, made while the page shown is `committed_url` and the navigation allowed under
// way (if any) is for `navigating_url`: a page that is not a file: page reaches no file but the
// one that navigation was allowed to load, and a redirect never leads into local files.
bool RefusesFileRequest(const std::string& url, const std::string& committed_url, const std::string& navigating_url,
                        bool redirected);

}  // namespace client
