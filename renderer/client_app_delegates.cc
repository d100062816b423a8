// Which delegates the web process's application object has.
#include "renderer/client_app_renderer.h"
#include "renderer/client_render_delegate.h"

namespace client {

void ClientAppRenderer::CreateDelegates(DelegateSet& delegates) {
  delegates.insert(std::make_unique<ClientRenderDelegate>());
}

}  // namespace client
