#pragma once

#include <memory>

#include "renderer/client_app_renderer.h"
#include "renderer/message_router_renderer_side.h"

namespace client {

// Owns the page end of the query router and reports changes of the focused element's
// editability to the browser process.
class ClientRenderDelegate : public ClientAppRenderer::Delegate {
 public:
  void OnWebKitInitialized(ClientAppRenderer* app) override;
  void OnContextCreated(ClientAppRenderer* app, WebKitWebPage* page, WebKitFrame* frame, JSCContext* context) override;
  void OnContextReleased(ClientAppRenderer* app, WebKitWebPage* page, WebKitFrame* frame,
                         JSCContext* context) override;
  void OnFocusedNodeChanged(ClientAppRenderer* app, WebKitWebPage* page, bool editable) override;
  bool OnProcessMessageReceived(ClientAppRenderer* app, WebKitWebPage* page, const ProcessMessage& message) override;

 private:
  bool last_focused_node_editable_ = false;
  std::unique_ptr<CefMessageRouterRendererSide> message_router_;
};

}  // namespace client
