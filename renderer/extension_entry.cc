#include <webkit2/webkit-web-extension.h>

#include "renderer/client_app_renderer.h"
#include "renderer/console_bridge.h"

namespace {

void OnPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) { renderer::ConnectConsoleMessages(page); }

// Every frame's new script context, in the page's own world.
void OnWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer extension) {
  renderer::InstallConsoleBridge(static_cast<WebKitWebExtension*>(extension), world, page, frame);
}

}  // namespace

// WebKit loads this library into every web process and calls this once.
extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                              const GVariant*) {
  // Lives as long as the web process.
  static client::ClientAppRenderer* app = new client::ClientAppRenderer(extension);
  (void)app;
  g_signal_connect(extension, "page-created", G_CALLBACK(OnPageCreated), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(OnWindowObjectCleared),
                   extension);
}
