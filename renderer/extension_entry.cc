#include <gio/gunixfdlist.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <map>

#include "common/page_channel.h"
#include "common/process_message.h"
#include "renderer/client_app_renderer.h"
#include "renderer/console_bridge.h"
#include "renderer/direct_channel.h"
#include "renderer/focus_reporter.h"
#include "renderer/request_hook.h"
#include "renderer/trell_object.h"

namespace {

client::ClientAppRenderer* g_app = nullptr;

// Who this process is, for the program: its id of the program's own, and an end of a socket made
// here, whose credentials carry the pid the program sees.
guint32 g_process_id = 0;
int g_identity_socket = -1;

// The current script context of every frame: a frame's next context, or its end, releases it.
std::map<guint64, JSCContext*>& FrameContexts() {
  static std::map<guint64, JSCContext*> contexts;
  return contexts;
}

void ReleaseContext(WebKitWebPage* page, WebKitFrame* frame, guint64 frame_id) {
  auto it = FrameContexts().find(frame_id);
  if (it == FrameContexts().end()) return;
  JSCContext* old = it->second;
  FrameContexts().erase(it);
  renderer::ReleaseTrell(old);
  g_app->OnContextReleased(page, frame, old);
  g_object_unref(old);
}

void OnFrameGone(gpointer frame_id, GObject*) { ReleaseContext(nullptr, nullptr, GPOINTER_TO_SIZE(frame_id)); }

// What the program sends a page, over the engine's messages or the direct channel.
bool Deliver(WebKitWebPage* page, const client::ProcessMessage& message) {
  return renderer::DeliverTrell(page, message) || g_app->OnProcessMessageReceived(page, message);
}

gboolean OnUserMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  // The engine's own round trip, for measurements: answered at once, outside any page.
  if (g_strcmp0(webkit_user_message_get_name(message), "trell-engine.ping") == 0) {
    webkit_user_message_send_reply(message, webkit_user_message_new("trell-engine.pong", nullptr));
    return TRUE;
  }
  if (renderer::HandleChannelMessage(page, message)) return TRUE;
  client::ProcessMessage process_message{webkit_user_message_get_name(message),
                                         client::ListFromVariant(webkit_user_message_get_parameters(message))};
  return Deliver(page, process_message);
}

// Which process a page lives in is the program's to know: processes are shared by site, and one
// may only end when no page of it is left.
void OnDocumentLoaded(WebKitWebPage* page, gpointer) {
  GUnixFDList* fds = g_unix_fd_list_new();
  if (g_identity_socket >= 0) g_unix_fd_list_append(fds, g_identity_socket, nullptr);
  webkit_web_page_send_message_to_view(
      page,
      webkit_user_message_new_with_fd_list(client::kProcessReportMessage, g_variant_new("(u)", g_process_id), fds),
      nullptr, nullptr, nullptr);
  g_object_unref(fds);
}

void OnPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  renderer::ConnectConsoleMessages(page);
  g_signal_connect(page, "document-loaded", G_CALLBACK(OnDocumentLoaded), nullptr);
  renderer::WatchRequests(page);
  g_signal_connect(page, "user-message-received", G_CALLBACK(OnUserMessage), nullptr);
  renderer::JoinDirectChannel(page);
}

// Every frame's new script context, in the page's own world.
void OnWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer extension) {
  renderer::InstallConsoleBridge(static_cast<WebKitWebExtension*>(extension), world, page, frame);
  guint64 frame_id = webkit_frame_get_id(frame);
  if (FrameContexts().count(frame_id)) {
    ReleaseContext(page, frame, frame_id);
  } else {
    g_object_weak_ref(G_OBJECT(frame), OnFrameGone, GSIZE_TO_POINTER(frame_id));
  }
  // A request that came too early for the program is made again with the next document.
  if (webkit_frame_is_main_frame(frame)) renderer::JoinDirectChannel(page);
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  FrameContexts()[frame_id] = context;
  g_app->OnContextCreated(page, frame, context);
  renderer::InstallTrell(static_cast<WebKitWebExtension*>(extension), page, frame, context);
  client::InstallFocusReporter(g_app, page, frame);
}

}  // namespace

// WebKit loads this library into every web process and calls this once.
extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                              const GVariant* user_data) {
  auto* data = const_cast<GVariant*>(user_data);
  renderer::InstallRequestHook(extension, data);
  if (data && g_variant_is_of_type(data, G_VARIANT_TYPE("a{sv}"))) {
    g_variant_lookup(data, client::kWebProcessIdKey, "u", &g_process_id);
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
    close(pair[1]);
    g_identity_socket = pair[0];
  }
  // Lives as long as the web process.
  g_app = new client::ClientAppRenderer(extension);
  g_app->OnWebKitInitialized();
  renderer::InitDirectChannel(extension, [](WebKitWebPage* page, const client::ProcessMessage& message) {
    Deliver(page, message);
  });
  g_signal_connect(extension, "page-created", G_CALLBACK(OnPageCreated), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(OnWindowObjectCleared),
                   extension);
}
