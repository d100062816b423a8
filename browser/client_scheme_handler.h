// Host-registered (scheme, domain) pairs: each request to one is reported to the connection that
// registered it and never answered.
#pragma once

#include <memory>
#include <string>

#include "engine/request_hooks.h"

namespace client {

class ClientSchemeHandlerFactory : public engine::SchemeHandlerFactory {
 public:
  explicit ClientSchemeHandlerFactory(int connection_id) : connection_id_(connection_id) {}
  std::shared_ptr<engine::ResourceHandler> Create(engine::BrowserRef browser, const std::string& scheme_name,
                                                  const engine::ResourceRequest& request) override;

 private:
  const int connection_id_;
};

class ClientSchemeHandler : public engine::ResourceHandler {
 public:
  ClientSchemeHandler(engine::BrowserRef browser, int connection_id)
      : browser_(std::move(browser)), connection_id_(connection_id) {}
  // Reports the address to the host and takes the request, which then stays pending.
  bool ProcessRequest(const engine::ResourceRequest& request) override;

 private:
  engine::BrowserRef browser_;
  const int connection_id_;
};

// The pair applies to the browsers of that connection alone; the same connection registering it
// again changes nothing. It ends with the connection.
void RegisterHostSchemeHandler(int connection_id, const std::string& scheme, const std::string& domain);

}  // namespace client
