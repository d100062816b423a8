/*
 * Turns a request to a host-registered scheme and domain into a notice for the host. The factory
 * makes a handler that carries the connection id, and the handler passes the requested address to
 * the main thread, where the root window manager relays it.
 */
#include "browser/client_scheme_handler.h"

#include "browser/main_context.h"
#include "browser/main_message_loop.h"
#include "browser/root_window_manager.h"

namespace client {

std::shared_ptr<engine::ResourceHandler> ClientSchemeHandlerFactory::Create(engine::BrowserRef browser,
                                                                            const std::string&,
                                                                            const engine::ResourceRequest&) {
  return std::make_shared<ClientSchemeHandler>(std::move(browser), connection_id_);
}

bool ClientSchemeHandler::ProcessRequest(const engine::ResourceRequest& request) {
  // Copied to locals so that the task does not depend on this handler, which may be gone by the
  // time it runs.
  int connection_id = connection_id_;
  std::string url = request.url;
  // The manager belongs to the main thread; it is looked up there.
  RunOnMainThread([connection_id, url] {
    MainContext* context = MainContext::Get();
    // With no context or manager the address is dropped, yet the request is still taken.
    RootWindowManager* manager = context ? context->GetRootWindowManager() : nullptr;
    if (manager) manager->RelaySchemeRequest(connection_id, url);
  });
  return true;
}

void RegisterHostSchemeHandler(int connection_id, const std::string& scheme, const std::string& domain) {
  engine::RegisterSchemeHandlerFactory(connection_id, scheme, domain,
                                       std::make_shared<ClientSchemeHandlerFactory>(connection_id));
}

}  // namespace client
