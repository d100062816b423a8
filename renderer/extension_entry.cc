#include <webkit2/webkit-web-extension.h>

#include "renderer/client_app_renderer.h"

namespace {

// Console messages reach the UI process on the engine's own channel.
void OnConsoleMessageSent(WebKitWebPage* page, WebKitConsoleMessage* message, gpointer) {
  const char* text = webkit_console_message_get_text(message);
  const char* source = webkit_console_message_get_source_id(message);
  GVariant* params = g_variant_new("(ssu)", text ? text : "", source ? source : "",
                                   webkit_console_message_get_line(message));
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("trell-engine.console", params), nullptr,
                                       nullptr, nullptr);
}

void OnPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  g_signal_connect(page, "console-message-sent", G_CALLBACK(OnConsoleMessageSent), nullptr);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace

// WebKit loads this library into every web process and calls this once.
extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                              const GVariant*) {
  // Lives as long as the web process.
  static client::ClientAppRenderer* app = new client::ClientAppRenderer(extension);
  (void)app;
  g_signal_connect(extension, "page-created", G_CALLBACK(OnPageCreated), nullptr);
}
