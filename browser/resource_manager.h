// Answers requests from an ordered list of providers, after a URL filter: the program's own pages
// at the test origin.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/request_hooks.h"

namespace client {

class ResourceManager {
 public:
  // One request as the providers see it: `url` is the filtered address, `request` the original.
  struct Request {
    std::string url;
    const engine::ResourceRequest& request;
    // What a provider that handles the request answers; left empty, the next provider is asked.
    std::optional<engine::ResourceResponse> response;
  };

  class Provider {
   public:
    virtual ~Provider() = default;
    // True when the provider handled the request (with or without an answer).
    virtual bool OnRequest(Request& request) = 0;
    virtual void OnRequestCanceled(Request&) {}
  };

  using UrlFilter = std::function<std::string(const std::string&)>;

  void SetUrlFilter(UrlFilter filter) { filter_ = std::move(filter); }
  // Providers are asked by ascending order, and in the order they were added within one order.
  void AddProvider(std::unique_ptr<Provider> provider, int order, const std::string& identifier);

  // The first provider's answer, or nothing when none answers.
  std::optional<engine::ResourceResponse> Handle(const engine::ResourceRequest& request);

 private:
  struct Entry {
    std::unique_ptr<Provider> provider;
    int order;
    std::string identifier;
  };
  UrlFilter filter_;
  std::vector<Entry> providers_;
};

// The MIME type the engine gives the file extension of the URL's path, "text/html" without one.
std::string MimeTypeForUrl(const std::string& url);

}  // namespace client
