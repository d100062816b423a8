#include "renderer/client_app_renderer.h"

namespace client {

ClientAppRenderer::ClientAppRenderer(WebKitWebExtension* extension) : extension_(extension) {}

}  // namespace client
