// A browser's lifetime, from its creation inside the host's window to its close, and the web
// process its page is placed in. Each concept of a browser is in a file of its own and connects
// its own handlers; the browser keeps every connection.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "common/logging.h"
#include "engine/browser_impl.h"
#include "engine/context_menu.h"
#include "engine/direct_channel.h"
#include "engine/host_decisions.h"
#include "engine/host_window_watch.h"
#include "engine/inspector.h"
#include "engine/keys.h"
#include "engine/live_browsers.h"
#include "engine/load_signals.h"
#include "engine/mouse_press.h"
#include "engine/navigation_policy.h"
#include "engine/off_screen.h"
#include "engine/off_screen_text_input.h"
#include "engine/page_state.h"
#include "engine/popups.h"
#include "engine/permissions.h"
#include "engine/process_site.h"
#include "engine/shared_process_loads.h"
#include "engine/subframe_errors.h"
#include "engine/user_messages.h"
#include "engine/views.h"
#include "engine/warm_process.h"
#include "engine/web_context.h"
#include "engine/web_process_watch.h"
#include "engine/x_display.h"

namespace engine {
namespace {

// Whether a live browser other than `browser` may have its page in the same web process.
bool ProcessShared(Browser* browser) {
  const Browser::Impl* impl = browser->impl();
  for (const auto& [id, other] : LiveBrowsers()) {
    const Browser::Impl* o = other->impl();
    if (other.get() == browser || !o->view) continue;
    bool both_known = impl->web_process && o->web_process;
    if (both_known ? impl->web_process == o->web_process : impl->process_group == o->process_group) return true;
  }
  return false;
}

// Closes the browser now, unless its client keeps it.
void Destroy(Browser* browser) {
  Browser::Impl* impl = browser->impl();
  if (!impl->window) return;
  BrowserRef self = Ref(browser);
  if (browser->client()->DoClose(self)) return;
  GtkWidget* window = impl->window;
  WebKitWebView* view = impl->view;
  impl->window = nullptr;
  impl->view = nullptr;
  UnwatchInspector(impl->inspector_signals, view);
  CancelDownloadsOf(browser);
  RefuseDecisionsOf(browser);
  DropHeldLoad(browser);
  // Nothing the dying view or window emits may reach a browser that is closing.
  impl->signals.clear();
  impl->subframe_resource_signals.clear();
  LeaveChannel(impl->channel);
  SetPageSchemeOwner(impl->owned_page, 0);
  StopOffScreenFrames(impl->surface);
  // Surface names come back for other windows.
  impl->surface = 0;
  // Left to end with its last view, WebKit keeps a web process's connection (a thread and a
  // descriptor) for good whenever other views come and go meanwhile; ended here first, nothing
  // stays behind. A process other browsers still show pages in must live on. One that has not yet
  // reported may still be starting, and WebKit ends the whole program when a process it starts
  // dies before it has told its pid.
  if (impl->web_process && !ProcessShared(browser)) webkit_web_view_terminate_web_process(view);
  gtk_widget_destroy(window);
  g_object_unref(window);
  browser->client()->OnBeforeClose(self);
  LiveBrowsers().erase(browser->GetIdentifier());
  // GDK lets go of a window of its own only on hearing that X destroyed it; now that the widgets
  // are gone, and no filter takes the report for this browser any more, it may hear it.
  if (!impl->window_destroyed.empty()) platform::PutBackEvent(Display(), impl->window_destroyed);
}

// The page agreed to close (its beforeunload let it).
void OnClose(WebKitWebView*, Browser* browser) { Destroy(browser); }

// A live browser whose page is of the same site as the new browser's first address, when
// browsers are to share processes by site.
Browser* SameSiteBrowser(Browser* browser) {
  if (!EngineCommandLine().HasSwitch("process-per-site")) return nullptr;
  std::vector<ProcessCandidate> live;
  for (const auto& [id, other] : LiveBrowsers()) {
    const Browser::Impl* o = other->impl();
    if (other.get() == browser || !o->view) continue;
    // A browser that has not begun its first load yet is about to show its first address.
    const char* uri = webkit_web_view_get_uri(o->view);
    live.push_back({id, uri ? uri : o->startup_url});
  }
  int related = RelatedBrowserFor(browser->impl()->startup_url, live);
  return related ? LiveBrowsers()[related].get() : nullptr;
}

// The view in the web process of a live browser of the same site, else in the warm process, else
// in a new one.
WebKitWebView* NewView(Browser* browser, WebKitSettings* settings) {
  static int next_group = 0;
  Browser::Impl* impl = browser->impl();
  // Where each page went, for a log read after a failure seen only on a busy machine.
  auto trace = [browser](const std::string& where) {
    if (TraceWebProcesses()) TRELL_LOG(Info) << "browser " << browser->GetIdentifier() << " is made " << where;
  };
  if (Browser* related = SameSiteBrowser(browser)) {
    impl->process_group = related->impl()->process_group;
    trace("beside browser " + std::to_string(related->GetIdentifier()));
    return WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related->impl()->view, "settings", settings, nullptr));
  }
  impl->process_group = ++next_group;
  const bool warm_up = WarmProcessStarted();
  if (WebKitWebView* view = NewViewInWarmProcess(settings)) {
    trace(warm_up ? "in the warm process" : "in the warm process, still starting");
    return view;
  }
  trace("for a process of its own");
  return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", WebContext(), "settings", settings, nullptr));
}

// A browser's view in a top-level window of its own, not yet realized, with every concept's
// handlers connected. `popup`: a page's new window whose view is made already (taken over).
BrowserRef MakeBrowser(unsigned long parent, const BrowserSettings& browser_settings, const std::string& url,
                       std::shared_ptr<BrowserClient> client, WebKitWebView* popup, int popup_group, int width,
                       int height) {
  static int next_id = 0;
  auto browser = std::make_shared<Browser>(++next_id, parent, std::move(client));
  if (browser_settings.off_screen) browser->MarkOffScreen();
  LiveBrowsers()[browser->GetIdentifier()] = browser;
  Browser::Impl* impl = browser->impl();
  impl->startup_url = url;

  // A top-level GTK window (popup windows never get keyboard focus in GTK). A windowed browser's
  // is kept away from any window manager so that it can live inside the host's window; an
  // off-screen browser's is an ordinary window on the private display.
  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Ours until the close path has destroyed it, whatever GTK does on the way.
  g_object_ref(impl->window);
  if (browser_settings.off_screen) PlaceOnOffScreenDisplay(impl->window);
  gtk_window_set_decorated(GTK_WINDOW(impl->window), FALSE);
  gtk_window_move(GTK_WINDOW(impl->window), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(impl->window), std::max(1, width), std::max(1, height));
  WebKitSettings* settings = NewViewSettings();
  if (popup) {
    impl->view = popup;
    impl->process_group = popup_group;
  } else {
    impl->view = NewView(browser.get(), settings);
  }
  g_object_unref(settings);
  // Before the first load, which the web process hears after this.
  impl->scheme_owner = browser_settings.scheme_owner;
  if (impl->scheme_owner) {
    impl->owned_page = webkit_web_view_get_page_id(impl->view);
    SetPageSchemeOwner(impl->owned_page, impl->scheme_owner);
  }
  gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));
  if (popup) g_object_unref(popup);

  Browser* raw = browser.get();
  SignalConnections& signals = impl->signals;
  ConnectPageState(raw, impl->view, signals);
  // Before the crash rule's reload: the load that ended with the process is over first.
  ConnectSharedProcessLoads(raw, impl->view, signals);
  ConnectWebProcessWatch(raw, impl->view, signals);
  ConnectLoadSignals(raw, impl->view, signals);
  ConnectNavigationPolicy(raw, impl->view, signals);
  signals.emplace_back(impl->view, "close", G_CALLBACK(OnClose), raw);
  ConnectMousePress(raw, impl->view, signals);
  ConnectUserMessages(raw, impl->view, signals);
  ConnectSubframeErrors(raw, impl->view, signals);
  ConnectKeys(raw, impl->view, signals);
  ConnectContextMenu(raw, impl->view, signals);
  ConnectPermissions(raw, impl->view, signals);
  // Nothing can be dropped into a browser: the view is no drop target at all, so a file dragged
  // onto it is refused rather than opened.
  gtk_drag_dest_unset(GTK_WIDGET(impl->view));
  // Reports the browser once its window is mapped, and starts the first load then.
  ConnectHostWindowWatch(raw, impl->window, signals);
  WatchInspector(
      impl->view,
      [raw](DevToolsWindowSettings* settings) { return raw->client()->OnDevToolsWindowRequested(Ref(raw), settings); },
      impl->inspector_signals);
  return browser;
}

void CreateOnUIThread(unsigned long parent, BrowserSettings browser_settings, std::string url,
                      std::shared_ptr<BrowserClient> client) {
  platform::XDisplay* display = Display();
  const uint64_t opener_request = browser_settings.opener_request;
  const int owner = browser_settings.scheme_owner;
  // A browser over the whole screen is nobody's window.
  if (platform::IsRootWindow(display, parent)) return PopupAdopted(opener_request, owner, false);
  // Watching first: a window destroyed after this is seen; one destroyed before fails the size.
  unsigned long watch_serial = WatchHostWindow(display, parent);
  platform::WindowSize size;
  if (!platform::GetClientSize(display, parent, &size)) return PopupAdopted(opener_request, owner, false);
  // A page's popup in a window of the host's: its view is made already. Decided already (late), the
  // window stays empty.
  int popup_group = 0;
  WebKitWebView* popup = opener_request ? TakeParkedPopup(opener_request, owner, &popup_group) : nullptr;
  BrowserRef browser =
      MakeBrowser(parent, browser_settings, url, std::move(client), popup, popup_group, size.width, size.height);
  Browser::Impl* impl = browser->impl();
  impl->watch_serial = watch_serial;

  gtk_widget_realize(impl->window);
  gdk_window_set_override_redirect(gtk_widget_get_window(impl->window), TRUE);
  unsigned long xid = GDK_WINDOW_XID(gtk_widget_get_window(impl->window));
  browser->SetWindowHandle(xid);
  platform::Reparent(display, xid, parent, 0, 0);
  gtk_widget_show_all(impl->window);
  // The popup's first load goes on now, in its browser.
  if (popup) PopupAdopted(opener_request, owner, true);
}

// An off-screen browser: its window on the private display, its frames to its options' receiver.
void CreateOffScreenOnUIThread(BrowserSettings browser_settings, std::string url,
                               std::shared_ptr<BrowserClient> client) {
  if (!OffScreenAvailable()) return;
  const OffScreenOptions& options = *browser_settings.off_screen;
  BrowserRef browser =
      MakeBrowser(0, browser_settings, url, std::move(client), nullptr, 0, options.width, options.height);
  Browser::Impl* impl = browser->impl();
  impl->off_screen_scale = std::clamp(options.scale, 1, 2);
  gtk_widget_realize(impl->window);
  impl->surface = RouteOffScreenFrames(impl->window, browser->GetIdentifier(), options);
  // Text comes from the host's input method, whatever the toolkit would choose on this display.
  WebKitInputMethodContext* input = NewHostInputMethod(
      [id = browser->GetIdentifier(), on_caret = options.on_caret](const TextCaret& caret) {
        if (on_caret) on_caret(id, caret.editing, caret.x, caret.y, caret.width, caret.height);
      });
  webkit_web_view_set_input_method_context(impl->view, input);
  g_object_unref(input);
  gtk_widget_show_all(impl->window);
  // The keyboard's events go to the page, as in a window a person clicked into.
  gtk_widget_grab_focus(GTK_WIDGET(impl->view));
}

}  // namespace

Browser::Browser(int id, unsigned long parent, std::shared_ptr<BrowserClient> client)
    : id_(id), parent_(parent), client_(std::move(client)), impl_(std::make_unique<Impl>()) {}

Browser::~Browser() = default;

void Browser::Create(unsigned long parent, const BrowserSettings& settings, const std::string& url,
                     std::shared_ptr<BrowserClient> client) {
  RunOnUIThread([parent, settings, url, client] {
    if (settings.off_screen) return CreateOffScreenOnUIThread(settings, url, client);
    CreateOnUIThread(parent, settings, url, client);
  });
}

void Browser::CloseBrowser(bool force) {
  BrowserRef self = shared_from_this();
  RunOnUIThread([self, force] {
    if (!self->impl()->view) return;
    if (force) {
      Destroy(self.get());
    } else {
      webkit_web_view_try_close(self->impl()->view);  // runs beforeunload, then "close"
    }
  });
}

}  // namespace engine
