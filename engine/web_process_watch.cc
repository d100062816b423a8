#include "engine/web_process_watch.h"

#include <gio/gunixfdlist.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>

#include "common/logging.h"
#include "engine/browser_impl.h"
#include "engine/views.h"

namespace engine {
namespace {

// A page that moved to a new web process (after a crash) has a new id there.
void OnPageIdChanged(WebKitWebView* view, GParamSpec*, Browser* browser) {
  Browser::Impl* impl = browser->impl();
  if (!impl->scheme_owner || webkit_web_view_get_page_id(view) == impl->owned_page) return;
  SetPageSchemeOwner(impl->owned_page, 0);
  impl->owned_page = webkit_web_view_get_page_id(view);
  SetPageSchemeOwner(impl->owned_page, impl->scheme_owner);
}

void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, Browser* browser) {
  // The close path ends a process only after the closing browser has let go of its handlers: a
  // browser that hears of it here had its page in that process too, and lost it like any crash.
  // What the page wrote before its process ended is heard before the end.
  DrainChannel(browser->impl()->channel);
  browser->client()->OnRenderProcessTerminated(Ref(browser), reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                                                 ? TerminationStatus::kOutOfMemory
                                                                 : TerminationStatus::kCrashed);
}

}  // namespace

bool TraceWebProcesses() {
  static const bool trace = [] {
    const char* value = std::getenv("TRELL_TRACE_WEB_PROCESSES");
    return value && std::string(value) == "1";
  }();
  return trace;
}

void OnWebProcessReported(Browser* browser, WebKitUserMessage* message) {
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(u)"))) return;
  guint32 process = 0;
  g_variant_get(params, "(u)", &process);
  Browser::Impl* impl = browser->impl();
  if (static_cast<int>(process) == impl->web_process) return;
  impl->web_process = static_cast<int>(process);
  if (!TraceWebProcesses()) return;
  // The pid as this program sees it, whatever namespace the process is in.
  ucred peer{};
  socklen_t size = sizeof(peer);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  const gint* fd = fds && g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_peek_fds(fds, nullptr) : nullptr;
  if (!fd || getsockopt(fd[0], SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) peer.pid = 0;
  TRELL_LOG(Info) << "browser " << browser->GetIdentifier() << " is in web process " << peer.pid << " (the program's "
                  << process << ")";
}

void ConnectWebProcessWatch(Browser* browser, WebKitWebView* view, SignalConnections& into) {
  into.emplace_back(view, "notify::page-id", G_CALLBACK(OnPageIdChanged), browser);
  into.emplace_back(view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), browser);
}

}  // namespace engine
