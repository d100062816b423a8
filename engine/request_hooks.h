// Requests that leave the network path: those of host-registered (scheme, domain) pairs, which
// are reported and held, and those of the test origin, which the program answers itself. The web
// processes see every request and hand these over; this is the program's end.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace engine {

class Browser;
using BrowserRef = std::shared_ptr<Browser>;

struct ResourceRequest {
  std::string url;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;  // in the engine's order
  std::optional<std::string> body;                           // none when the request has no body
};

struct ResourceResponse {
  std::string mime_type;
  std::string data;
};

// One request of a registered pair. The program never answers it: the page keeps waiting until
// it gives the request up.
class ResourceHandler {
 public:
  virtual ~ResourceHandler() = default;
  virtual bool ProcessRequest(const ResourceRequest& request) = 0;
};

class SchemeHandlerFactory {
 public:
  virtual ~SchemeHandlerFactory() = default;
  // `browser` may be null: the request is known by its web process, not its view.
  virtual std::shared_ptr<ResourceHandler> Create(BrowserRef browser, const std::string& scheme_name,
                                                  const ResourceRequest& request) = 0;
};

// Any thread. One factory per (owner, scheme, domain); a later registration of the same pair by the
// same owner replaces the earlier one. A pair applies only to the requests of browsers created
// with that owner (`BrowserSettings::scheme_owner`). An empty domain stands for every domain.
// Scheme and domain are compared without case.
void RegisterSchemeHandlerFactory(int owner, const std::string& scheme, const std::string& domain,
                                  std::shared_ptr<SchemeHandlerFactory> factory);
// Any thread. Every pair of the owner ends.
void ClearSchemeHandlerFactories(int owner);

// Answers the test origin's requests that the web processes hand over; nothing means the request
// fails. Called on the engine's UI thread.
using TestOriginHandler = std::function<std::optional<ResourceResponse>(const ResourceRequest&)>;
void SetTestOriginHandler(TestOriginHandler handler);

// Engine-internal: what a request to a scheme the program serves asks for, under `url`.
ResourceRequest ReadSchemeRequest(WebKitURISchemeRequest* request, const std::string& url);

// Engine-internal: ends, as cancelled, the requests of a registered pair that `view`'s page left
// waiting; called when another page takes its place. How many there were.
size_t EndHeldRequests(WebKitWebView* view);

// Engine-internal: wires the hooks into the process's web context at its creation.
void ConnectRequestHooks(WebKitWebContext* context, const std::string& extensions_directory);

}  // namespace engine
