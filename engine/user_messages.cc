/*
 * Sorts messages from a view's web process: the channel is tried first, then the name decides.
 * Names that aren't the engine's go to the client, whose answer is returned. A process report is
 * recorded and frees the warm view the browser took, and a console message is passed to the client
 * with its text, source and line.
 */
#include "engine/user_messages.h"

#include "common/page_channel.h"
#include "common/process_message.h"
#include "engine/browser_impl.h"
#include "engine/warm_process.h"
#include "engine/web_process_watch.h"

namespace engine {
namespace {

gboolean OnUserMessage(WebKitWebView* view, WebKitUserMessage* message, Browser* browser) {
  if (HandleChannelMessage(Ref(browser), browser->impl()->channel, view, message)) return TRUE;
  const char* name = webkit_user_message_get_name(message);
  if (!client::IsEngineMessageName(name)) {
    client::ProcessMessage process_message{name, client::ListFromVariant(webkit_user_message_get_parameters(message))};
    return browser->client()->OnProcessMessageReceived(Ref(browser), process_message);
  }
  if (g_strcmp0(name, client::kProcessReportMessage) == 0) {
    OnWebProcessReported(browser, message);
    // Its process is up: a warm view it took while the process was starting has done its job.
    LetGoOfWarmViewFor(view);
    return TRUE;
  }
  // FALSE leaves an engine message unknown here to other handlers.
  if (g_strcmp0(name, "trell-engine.console") != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  // A console message of another shape is dropped, yet counts as handled.
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ssu)"))) return TRUE;
  const char* text = nullptr;
  const char* source = nullptr;
  guint32 line = 0;
  // With &s the strings still belong to params, so they are not freed here.
  g_variant_get(params, "(&s&su)", &text, &source, &line);
  browser->client()->OnConsoleMessage(Ref(browser), text, source, static_cast<int>(line));
  return TRUE;
}

}  // namespace

void ConnectUserMessages(Browser* browser, WebKitWebView* view, SignalConnections& into) {
  into.emplace_back(view, "user-message-received", G_CALLBACK(OnUserMessage), browser);
}

}  // namespace engine
