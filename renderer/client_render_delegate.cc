/*
 * Hands script-context events and the program's messages on to a message router, and turns focus
 * reports into messages to the program. The router is made in OnWebKitInitialized, which therefore
 * has to run before the first context is created: a context that comes earlier gets no query
 * functions. Create returns null for an invalid configuration, hence the check before each use.
 */
#include "renderer/client_render_delegate.h"

#include <webkit2/webkit-web-extension.h>

#include "common/page_messages.h"
#include "renderer/direct_channel.h"

namespace client {

void ClientRenderDelegate::OnWebKitInitialized(ClientAppRenderer* app) {
  // The page end always uses the default function names.
  message_router_ = CefMessageRouterRendererSide::Create(app->extension(), CefMessageRouterConfig());
}

void ClientRenderDelegate::OnContextCreated(ClientAppRenderer*, WebKitWebPage* page, WebKitFrame* frame,
                                            JSCContext* context) {
  if (message_router_) message_router_->OnContextCreated(page, frame, context);
}

void ClientRenderDelegate::OnContextReleased(ClientAppRenderer*, WebKitWebPage* page, WebKitFrame* frame,
                                             JSCContext* context) {
  if (message_router_) message_router_->OnContextReleased(page, frame, context);
}

void ClientRenderDelegate::OnFocusedNodeChanged(ClientAppRenderer*, WebKitWebPage* page, bool editable) {
  // Starts as false, so a first report of false sends nothing. Moving from one text field to
  // another reports true twice and sends one message.
  if (editable == last_focused_node_editable_) return;
  last_focused_node_editable_ = editable;
  renderer::SendToProgram(
      page, PageMessageWriter(PageMessageKind::kFocusedNodeChanged).SetBool(PageField::kEditable, editable).Take());
}

bool ClientRenderDelegate::OnProcessMessageReceived(ClientAppRenderer*, WebKitWebPage* page,
                                                    const ProcessMessage& message) {
  return message_router_ && message_router_->OnProcessMessageReceived(page, message);
}

}  // namespace client
