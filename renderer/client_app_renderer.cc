/*
 * Fans each page and script-context event out to the delegates that the constructor creates,
 * passing itself along so that a delegate can reach the extension.
 */
#include "renderer/client_app_renderer.h"

namespace client {

ClientAppRenderer::ClientAppRenderer(WebKitWebExtension* extension) : extension_(extension) { CreateDelegates(delegates_); }

void ClientAppRenderer::OnWebKitInitialized() {
  for (const auto& d : delegates_) d->OnWebKitInitialized(this);
}

void ClientAppRenderer::OnContextCreated(WebKitWebPage* page, WebKitFrame* frame, JSCContext* context) {
  for (const auto& d : delegates_) d->OnContextCreated(this, page, frame, context);
}

void ClientAppRenderer::OnContextReleased(WebKitWebPage* page, WebKitFrame* frame, JSCContext* context) {
  for (const auto& d : delegates_) d->OnContextReleased(this, page, frame, context);
}

void ClientAppRenderer::OnFocusedNodeChanged(WebKitWebPage* page, bool editable) {
  for (const auto& d : delegates_) d->OnFocusedNodeChanged(this, page, editable);
}

bool ClientAppRenderer::OnProcessMessageReceived(WebKitWebPage* page, const ProcessMessage& message) {
  // The set is ordered by pointer value, so the order of asking is not the order of creation. The
  // first delegate to return true ends the walk, and the ones after it don't see the message.
  for (const auto& d : delegates_) {
    if (d->OnProcessMessageReceived(this, page, message)) return true;
  }
  return false;
}

}  // namespace client
