#include <webkit2/webkit-web-extension.h>

#include "renderer/client_app_renderer.h"

// WebKit loads this library into every web process and calls this once.
extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                              const GVariant*) {
  // Lives as long as the web process.
  static client::ClientAppRenderer* app = new client::ClientAppRenderer(extension);
  (void)app;
}
