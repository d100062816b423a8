/*
 * Keeps providers sorted as they are added, so that handling a request is one walk from the front
 * until an answer turns up. The MIME type helper stands apart and works from the URL's text alone.
 */
#include "browser/resource_manager.h"

#include <gio/gio.h>

#include <algorithm>

namespace client {

void ResourceManager::AddProvider(std::unique_ptr<Provider> provider, int order, const std::string& identifier) {
  // Finds the place after all entries of equal order: adding 0 to orders 0, 100 inserts between
  // them.
  auto at = std::upper_bound(providers_.begin(), providers_.end(), order,
                             [](int o, const Entry& entry) { return o < entry.order; });
  providers_.insert(at, Entry{std::move(provider), order, identifier});
}

std::optional<engine::ResourceResponse> ResourceManager::Handle(const engine::ResourceRequest& request) {
  Request wrapped{filter_ ? filter_(request.url) : request.url, request, std::nullopt};
  for (Entry& entry : providers_) {
    // Handling without an answer does not end the search.
    if (entry.provider->OnRequest(wrapped) && wrapped.response) return wrapped.response;
  }
  return std::nullopt;
}

std::string MimeTypeForUrl(const std::string& url) {
  // Cuts query and fragment first, so "/a.css?v=1.2" is judged as "a.css".
  std::string path = url.substr(0, url.find_first_of("?#"));
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.find('.') == std::string::npos) return "text/html";
  gboolean uncertain = FALSE;
  // Guesses from the name only; an uncertain guess falls back to "text/html".
  gchar* type = g_content_type_guess(name.c_str(), nullptr, 0, &uncertain);
  gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
  std::string result = mime && !uncertain ? mime : "text/html";
  g_free(mime);
  g_free(type);
  return result;
}

}  // namespace client
