#include "engine/warm_process.h"

#include <list>
#include <vector>

#include "common/logging.h"
#include "common/page_channel.h"
#include "engine/engine.h"
#include "engine/web_context.h"
#include "engine/web_process_watch.h"

namespace engine {
namespace {

// Never in a window: it shows nothing and keeps nothing alive.
WebKitWebView* g_warm_view = nullptr;
// Its process has reported in: it is up and WebKit knows its pid.
bool g_warm_started = false;
std::vector<std::function<void()>> g_after_start;
// Warm views a browser took while their process was still starting: kept, never shown, until the
// process reports in. Seen on a busy machine: with the empty page gone while WebKit was still
// bringing its process up, the taking browser's page and every page made beside it went to
// processes of their own, which never loaded anything.
// Each with the view that took it (weakly: null once that view is gone). A list: the weak pointers
// point into its entries.
std::list<std::pair<WebKitWebView*, WebKitWebView*>> g_taken_starting;

bool Starting() { return (g_warm_view && !g_warm_started) || !g_taken_starting.empty(); }

void RunAfterStart() {
  if (Starting()) return;
  std::vector<std::function<void()>> tasks = std::move(g_after_start);
  g_after_start.clear();
  for (auto& task : tasks) PostUITask(std::move(task));
}

// Forgets the taken warm view `warm` (or the one `taker` took); returns it, or null.
WebKitWebView* ForgetTaken(WebKitWebView* warm, WebKitWebView* taker) {
  for (auto it = g_taken_starting.begin(); it != g_taken_starting.end(); ++it) {
    if (it->first == warm || (taker && it->second == taker)) {
      WebKitWebView* view = it->first;
      if (it->second) g_object_remove_weak_pointer(G_OBJECT(it->second), reinterpret_cast<gpointer*>(&it->second));
      g_taken_starting.erase(it);
      return view;
    }
  }
  return nullptr;
}

void Discard(WebKitWebView* view) {
  g_signal_handlers_disconnect_by_data(view, &g_warm_view);
  gtk_widget_destroy(GTK_WIDGET(view));
  g_object_unref(view);
  RunAfterStart();
}

// The process's extension reports in once the empty page is there: by then WebKit has long known
// its pid.
gboolean OnWarmMessage(WebKitWebView* view, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), client::kProcessReportMessage) != 0) return FALSE;
  if (WebKitWebView* taken = ForgetTaken(view, nullptr)) {
    // Up now: the browser's page holds the process, the empty one has done its job.
    Discard(taken);
    return TRUE;
  }
  if (view != g_warm_view) return FALSE;
  g_warm_started = true;
  if (TraceWebProcesses()) TRELL_LOG(Info) << "the warm web process is up";
  RunAfterStart();
  return TRUE;
}

// A warm process that died is not replaced here (one that dies at once would be started again and
// again); the next browser's first load starts another.
void OnWarmProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  if (WebKitWebView* taken = ForgetTaken(view, nullptr)) return Discard(taken);
  if (view != g_warm_view) return;
  if (TraceWebProcesses()) TRELL_LOG(Info) << "the warm web process ended before any browser took it";
  g_warm_view = nullptr;
  Discard(view);
}

}  // namespace

void StartWarmProcess() {
  if (g_warm_view || !WebContext()) return;
  WebKitSettings* settings = NewViewSettings();
  g_warm_view = WEBKIT_WEB_VIEW(g_object_ref_sink(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", WebContext(), "settings", settings, nullptr)));
  g_object_unref(settings);
  g_warm_started = false;
  g_signal_connect(g_warm_view, "web-process-terminated", G_CALLBACK(OnWarmProcessTerminated), &g_warm_view);
  g_signal_connect(g_warm_view, "user-message-received", G_CALLBACK(OnWarmMessage), &g_warm_view);
  if (TraceWebProcesses()) TRELL_LOG(Info) << "a warm web process is starting";
  // A view launches its process only when it loads something.
  webkit_web_view_load_uri(g_warm_view, "about:blank");
}

WebKitWebView* NewViewInWarmProcess(WebKitSettings* settings) {
  if (!g_warm_view) return nullptr;
  WebKitWebView* warm = g_warm_view;
  g_warm_view = nullptr;
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", warm, "settings", settings, nullptr));
  if (g_warm_started) {
    // The new view holds the process now; the empty page has done its job.
    Discard(warm);
  } else {
    g_taken_starting.emplace_back(warm, view);
    g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&g_taken_starting.back().second));
  }
  return view;
}

void StopWarmProcess() {
  // Browsers' pages are in these processes; they end with the program's connection to them.
  while (!g_taken_starting.empty()) Discard(ForgetTaken(g_taken_starting.front().first, nullptr));
  if (!g_warm_view) return;
  WebKitWebView* warm = g_warm_view;
  g_warm_view = nullptr;
  g_signal_handlers_disconnect_by_data(warm, &g_warm_view);
  // Ended before the program is, so that no child outlives it; but never while it may still be
  // starting: WebKit ends the program when a process dies before telling its pid, and one left
  // alone ends when the program's connection to it goes.
  if (g_warm_started) webkit_web_view_terminate_web_process(warm);
  Discard(warm);
}

void LetGoOfWarmViewFor(WebKitWebView* taker) {
  if (WebKitWebView* taken = ForgetTaken(nullptr, taker)) Discard(taken);
}

bool WarmProcessStarted() { return g_warm_view && g_warm_started; }

void AfterWarmProcessStarted(std::function<void()> task) {
  g_after_start.push_back(std::move(task));
  RunAfterStart();
}

}  // namespace engine
