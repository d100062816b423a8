/*
 * Claims requests whose URL starts with the provider's path and tries to fill in their response:
 * the rest of the URL is matched against a fixed table of names, the id found is turned into
 * bytes, and the bytes are copied into the response. A step that fails leaves the response
 * untouched.
 */
#include "browser/binary_resource_provider.h"

#include <cstring>

namespace client {
namespace {

struct NamedResource {
  const char* name;
  int id;
};

constexpr NamedResource kBinaryResourceMap[] = {
    {"binding.html", 1000},      {"dialogs.html", 1001},      {"localstorage.html", 1002},
    {"logo.png", 1003},          {"osr_test.html", 1004},     {"other_tests.html", 1005},
    {"pdf.html", 1006},          {"pdf.pdf", 1007},           {"performance.html", 1008},
    {"performance2.html", 1009}, {"preferences.html", 1010},  {"response_filter.html", 1011},
    {"transparency.html", 1012}, {"urlrequest.html", 1013},   {"window.html", 1014},
    {"xmlhttprequest.html", 1015},
};

}  // namespace

// The match is exact and case-sensitive: "logo.png" gives 1003, "logo.png?x=1" gives 0. No entry
// may use 0 as its id, since that means not found.
int FindBinaryResourceId(const std::string& name) {
  for (const NamedResource& entry : kBinaryResourceMap) {
    if (name == entry.name) return entry.id;
  }
  return 0;
}

bool LoadBinaryResourceBytes(int, BinaryResource*) { return false; }

bool BinaryResourceProvider::OnRequest(ResourceManager::Request& request) {
  const std::string& url = request.url;
  // A backward search from position 0 can match only at the start, so this is a prefix test.
  if (url.rfind(url_path_, 0) != 0) return false;
  std::string relative = url.substr(url_path_.size());
  if (!relative.empty()) {
    BinaryResource resource;
    int id = FindBinaryResourceId(relative);
    if (id != 0 && LoadBinaryResourceBytes(id, &resource) && resource.size > 0 && resource.data) {
      request.response = engine::ResourceResponse{
          MimeTypeForUrl(url), std::string(reinterpret_cast<const char*>(resource.data), resource.size)};
    }
  }
  // Handled, with or without an answer; without one the next provider is asked.
  return true;
}

}  // namespace client
