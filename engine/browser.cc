#include "engine/browser.h"

#include <gio/gunixfdlist.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "common/command_line.h"
#include "common/logging.h"
#include "common/page_channel.h"
#include "common/request_rewrite.h"
#include "common/string_util.h"
#include "engine/browser_impl.h"
#include "engine/certificate_info.h"
#include "engine/context_menu.h"
#include "engine/direct_channel.h"
#include "engine/inspector.h"
#include "engine/keys.h"
#include "engine/load_error.h"
#include "engine/views.h"
#include "engine/process_site.h"
#include "engine/request_hooks.h"
#include "engine/warm_process.h"
#include "engine/web_context.h"
#include "platform/x11_window.h"

namespace engine {
namespace {

// Browsers live here from creation until their close has been reported, whoever else holds them.
std::map<int, BrowserRef>& LiveBrowsers() {
  static std::map<int, BrowserRef> live;
  return live;
}

platform::XDisplay* Display() { return reinterpret_cast<platform::XDisplay*>(GDK_DISPLAY_XDISPLAY(gdk_display_get_default())); }

// Whether a live browser other than `browser` may have its page in the same web process.
// A waiting process saves a new site's first window the launch; among many live processes its
// memory weighs more than that, so it is kept only while few run.
constexpr size_t kWarmProcessBelow = 4;

size_t LiveWebProcesses() {
  std::set<int> processes;
  for (const auto& [id, browser] : LiveBrowsers()) {
    if (browser->impl()->view && browser->impl()->web_process) processes.insert(browser->impl()->web_process);
  }
  return processes.size();
}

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

void Destroy(Browser* browser) {
  Browser::Impl* impl = browser->impl();
  if (!impl->window) return;
  BrowserRef self = Ref(browser);
  if (browser->client()->DoClose(self)) return;
  GtkWidget* window = impl->window;
  WebKitWebView* view = impl->view;
  impl->window = nullptr;
  impl->view = nullptr;
  UnwatchInspector(browser, view);
  CancelDownloadsOf(browser);
  // Nothing the dying view or window emits may reach a browser that is closing.
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_back_forward_list(view), browser);
  g_signal_handlers_disconnect_by_data(view, browser);
  g_signal_handlers_disconnect_by_data(window, browser);
  LeaveChannel(impl->channel);
  SetPageSchemeOwner(impl->owned_page, 0);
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

// The host's window is gone, and ours with it: the browser closes the ordinary way, once, from a
// task of its own rather than from inside GDK's event handling.
void CloseForGoneParent(Browser* browser) {
  browser->MarkParentGone();
  Browser::Impl* impl = browser->impl();
  if (impl->close_posted || !impl->window) return;
  impl->close_posted = true;
  BrowserRef self = Ref(browser);
  PostUITask([self] { Destroy(self.get()); });
}

void UpdateLoadingState(Browser* browser) {
  Browser::Impl* impl = browser->impl();
  if (!impl->view) return;
  bool loading = webkit_web_view_is_loading(impl->view);
  bool back = webkit_web_view_can_go_back(impl->view);
  bool forward = webkit_web_view_can_go_forward(impl->view);
  browser->SetNavigationState(back, forward);
  if (impl->state_known && loading == impl->is_loading && back == impl->can_go_back && forward == impl->can_go_forward) {
    return;
  }
  impl->state_known = true;
  impl->is_loading = loading;
  impl->can_go_back = back;
  impl->can_go_forward = forward;
  browser->client()->OnLoadingStateChange(Ref(browser), loading, back, forward);
}

// A page that moved to a new web process (after a crash) has a new id there.
void OnPageIdChanged(WebKitWebView* view, GParamSpec*, Browser* browser) {
  Browser::Impl* impl = browser->impl();
  if (!impl->scheme_owner || webkit_web_view_get_page_id(view) == impl->owned_page) return;
  SetPageSchemeOwner(impl->owned_page, 0);
  impl->owned_page = webkit_web_view_get_page_id(view);
  SetPageSchemeOwner(impl->owned_page, impl->scheme_owner);
}

void OnUriChanged(WebKitWebView* view, GParamSpec*, Browser* browser) {
  const char* uri = webkit_web_view_get_uri(view);
  browser->SetCachedUrl(uri ? uri : "");
  browser->client()->OnAddressChange(Ref(browser), uri ? uri : "");
}

void OnTitleChanged(WebKitWebView* view, GParamSpec*, Browser* browser) {
  const char* title = webkit_web_view_get_title(view);
  browser->client()->OnTitleChange(Ref(browser), title ? title : "");
}

void OnIsLoadingChanged(WebKitWebView*, GParamSpec*, Browser* browser) { UpdateLoadingState(browser); }

void OnBackForwardListChanged(WebKitBackForwardList*, WebKitBackForwardListItem*, gpointer, Browser* browser) {
  UpdateLoadingState(browser);
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, Browser* browser) {
  const char* uri = webkit_web_view_get_uri(view);
  if (event == WEBKIT_LOAD_STARTED) {
    browser->impl()->load_failed = false;
    browser->client()->OnBeforeBrowse(Ref(browser), true);
    browser->client()->OnLoadStart(Ref(browser), uri ? uri : "");
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    browser->SetCommittedUrl(uri ? uri : "");
    browser->impl()->host_load.clear();
    // Nothing may wait on behalf of a page that is gone.
    if (size_t ended = EndHeldRequests(view)) {
      TRELL_LOG(Info) << "browser " << browser->GetIdentifier() << ": " << ended
                      << " held requests ended with their page";
    }
    // The page that goes wrote before the new one commits; heard first, also when the new one
    // is in another web process.
    DrainChannel(browser->impl()->channel);
  } else if (event == WEBKIT_LOAD_FINISHED) {
    if (!browser->impl()->load_failed) browser->client()->OnLoadEnd(Ref(browser), uri ? uri : "");
    // The next browser of a new site finds a process ready; started only now, so that it never
    // competes with this browser's first page.
    if (!browser->impl()->first_load_done && LiveWebProcesses() < kWarmProcessBelow) StartWarmProcess();
    browser->impl()->first_load_done = true;
  }
}

// The desktop's URL opener, found on PATH, with the address as its one argument: no shell, so
// nothing in the address can become a command.
void OpenWithDesktop(const std::string& url) {
  const gchar* argv[] = {"xdg-open", url.c_str(), nullptr};
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                     GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr, nullptr,
                     &error)) {
    TRELL_LOG(Warning) << "cannot hand " << url << " to the desktop: " << (error ? error->message : "?");
    g_clear_error(&error);
  }
}

// A page looping over such addresses must not start a program each time: one a second at most,
// and only for a navigation a person or the host asked for.
bool MayOpenExternally(Browser::Impl* impl, const char* url) {
  constexpr auto kExternalOpenInterval = std::chrono::seconds(1);
  auto intended = std::find(impl->intended_navigations.begin(), impl->intended_navigations.end(), url);
  if (intended == impl->intended_navigations.end()) return false;
  impl->intended_navigations.erase(intended);
  return impl->last_external_open == std::chrono::steady_clock::time_point{} ||
         std::chrono::steady_clock::now() - impl->last_external_open >= kExternalOpenInterval;
}

gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, Browser* browser) {
  browser->impl()->load_failed = true;
  int code = MapLoadError(g_quark_to_string(error->domain), error->code, error->message ? error->message : "");
  // The engine's own words, for whoever reads the program's log: hosts hear only the code.
  TRELL_LOG(Info) << "browser " << browser->GetIdentifier() << ": " << (failing_uri ? failing_uri : "")
                  << " failed (" << g_quark_to_string(error->domain) << " " << error->code << ": "
                  << (error->message ? error->message : "") << ")";
  // WebKit cancels a navigation in its own words; the network stack's cancel is none of ours nor
  // the host's. Seen on a busy machine: a navigation to a new site, made while the warm process
  // was starting, was cancelled so, and so was the same load made again at once. The host's load
  // would end unheard, so it is made once more when no process is starting.
  Browser::Impl* impl = browser->impl();
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) && failing_uri && !impl->host_load.empty() &&
      impl->host_load == failing_uri && !impl->host_load_restarted) {
    impl->host_load_restarted = true;
    std::string url = failing_uri;
    BrowserRef self = Ref(browser);
    AfterWarmProcessStarted([self, url] {
      Browser::Impl* impl = self->impl();
      if (!impl->view) return;
      impl->host_navigation = url;
      webkit_web_view_load_uri(impl->view, url.c_str());
    });
    return TRUE;
  }
  impl->host_load.clear();
  if (code == kErrorUnknownUrlScheme && failing_uri && MayOpenExternally(browser->impl(), failing_uri) &&
      browser->client()->OnProtocolExecution(Ref(browser), failing_uri)) {
    browser->impl()->last_external_open = std::chrono::steady_clock::now();
    OpenWithDesktop(failing_uri);
  }
  browser->client()->OnLoadError(Ref(browser), true, code, error->message ? error->message : "",
                                 failing_uri ? failing_uri : "");
  return TRUE;  // our own error page, not WebKit's
}

// The load is cancelled whatever happens here (WebKit's TLS policy stays "fail"); the client
// explains it.
gboolean OnLoadFailedWithTlsErrors(WebKitWebView*, gchar* failing_uri, GTlsCertificate* certificate,
                                   GTlsCertificateFlags errors, Browser* browser) {
  browser->impl()->load_failed = true;
  browser->client()->OnCertificateError(Ref(browser), MapCertificateError(errors), failing_uri ? failing_uri : "",
                                        ReadCertificate(certificate));
  return TRUE;
}

std::string RequestUri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        Browser* browser) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No window is ever made for a page; the host hears of the request instead.
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    browser->client()->OnBeforePopup(Ref(browser), RequestUri(action));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    // A middle click or Ctrl+click asks for a new tab, which this program does not have.
    if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        (webkit_navigation_action_get_mouse_button(action) == 2 ||
         (webkit_navigation_action_get_modifiers(action) & GDK_CONTROL_MASK))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // Addresses for other programs leave only for a person's click or the host's own load.
    Browser::Impl* impl = browser->impl();
    const std::string decided = RequestUri(action);
    bool host_asked = !impl->host_navigation.empty() && impl->host_navigation == decided;
    if (host_asked) {
      impl->host_load = decided;
      impl->host_navigation.clear();
    }
    if (host_asked || webkit_navigation_action_is_user_gesture(action)) {
      constexpr size_t kIntendedKept = 16;
      impl->intended_navigations.push_back(decided);
      if (impl->intended_navigations.size() > kIntendedKept) impl->intended_navigations.pop_front();
    }
    // A page may not take itself (or a frame of it) to a local file; the host's own loads may. The
    // page that decides is the one committed: the view's address is the host's new one from the
    // moment it asked, while the old page still runs.
    if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_BACK_FORWARD &&
        client::RefusesFileRequest(decided, browser->GetCommittedURL(), impl->host_load,
                                   webkit_navigation_action_is_redirect(action))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      // Not something a view can show: it is saved instead, and the navigation ends as an
      // aborted load.
      webkit_policy_decision_download(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, Browser* browser) {
  browser->client()->OnBeforePopup(Ref(browser), RequestUri(action));
  return nullptr;
}

void OnClose(WebKitWebView*, Browser* browser) { Destroy(browser); }

gboolean OnPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, Browser*) {
  // Every site may ask where the user is; other requests keep WebKit's default (refused).
  if (!WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return FALSE;
  webkit_permission_request_allow(request);
  return TRUE;
}

gboolean OnButtonPress(GtkWidget*, GdkEventButton* event, Browser* browser) {
  if (event->type != GDK_BUTTON_PRESS) return FALSE;
  if (browser->client()->OnMousePress(Ref(browser), static_cast<int>(event->button), static_cast<int>(event->x_root),
                                      static_cast<int>(event->y_root))) {
    gdk_seat_ungrab(gdk_display_get_default_seat(gdk_display_get_default()));
    return TRUE;
  }
  // Under a window manager that focused the host, typing only reaches the page this way.
  platform::FocusWindow(Display(), browser->GetWindowHandle());
  if (browser->impl()->view) gtk_widget_grab_focus(GTK_WIDGET(browser->impl()->view));
  return FALSE;
}

// A page tells which web process it is in each time it loads. TRELL_TRACE_WEB_PROCESSES=1 logs
// every change, for diagnosis.
void OnWebProcessReported(Browser* browser, WebKitUserMessage* message) {
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(u)"))) return;
  guint32 process = 0;
  g_variant_get(params, "(u)", &process);
  Browser::Impl* impl = browser->impl();
  if (static_cast<int>(process) == impl->web_process) return;
  impl->web_process = static_cast<int>(process);
  static const bool trace = [] {
    const char* value = std::getenv("TRELL_TRACE_WEB_PROCESSES");
    return value && std::string(value) == "1";
  }();
  if (!trace) return;
  // The pid as this program sees it, whatever namespace the process is in.
  ucred peer{};
  socklen_t size = sizeof(peer);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  const gint* fd = fds && g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_peek_fds(fds, nullptr) : nullptr;
  if (!fd || getsockopt(fd[0], SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) peer.pid = 0;
  TRELL_LOG(Info) << "browser " << browser->GetIdentifier() << " is in web process " << peer.pid << " (the program's "
                  << process << ")";
}

gboolean OnUserMessage(WebKitWebView* view, WebKitUserMessage* message, Browser* browser) {
  if (HandleChannelMessage(Ref(browser), browser->impl()->channel, view, message)) return TRUE;
  const char* name = webkit_user_message_get_name(message);
  if (!client::IsEngineMessageName(name)) {
    client::ProcessMessage process_message{name, client::ListFromVariant(webkit_user_message_get_parameters(message))};
    return browser->client()->OnProcessMessageReceived(Ref(browser), process_message);
  }
  if (g_strcmp0(name, client::kProcessReportMessage) == 0) {
    OnWebProcessReported(browser, message);
    return TRUE;
  }
  if (g_strcmp0(name, "trell-engine.console") != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ssu)"))) return TRUE;
  const char* text = nullptr;
  const char* source = nullptr;
  guint32 line = 0;
  g_variant_get(params, "(&s&su)", &text, &source, &line);
  browser->client()->OnConsoleMessage(Ref(browser), text, source, static_cast<int>(line));
  return TRUE;
}

void OnSubframeResourceFailed(WebKitWebResource* resource, GError* error, Browser* browser) {
  const char* uri = webkit_web_resource_get_uri(resource);
  int code = MapLoadError(g_quark_to_string(error->domain), error->code, error->message ? error->message : "");
  browser->client()->OnLoadError(Ref(browser), false, code, error->message ? error->message : "", uri ? uri : "");
}

void OnSubframeResourceFailedWithTlsErrors(WebKitWebResource* resource, GTlsCertificate*, GTlsCertificateFlags errors,
                                           Browser* browser) {
  const char* uri = webkit_web_resource_get_uri(resource);
  browser->client()->OnLoadError(Ref(browser), false, MapCertificateError(errors), "certificate error",
                                 uri ? uri : "");
}

// Sub-frame documents have no load signals of their own; their main resource stands for them.
// The engine marks navigation requests: with a fetch destination where the origin is trusted,
// and with Upgrade-Insecure-Requests on every document request.
void OnResourceLoadStarted(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest* request,
                           Browser* browser) {
  if (resource == webkit_web_view_get_main_resource(view)) return;
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  if (!headers) return;
  const char* destination = soup_message_headers_get_one(headers, "Sec-Fetch-Dest");
  bool frame_document = destination ? (g_strcmp0(destination, "iframe") == 0 || g_strcmp0(destination, "frame") == 0)
                                    : soup_message_headers_get_one(headers, "Upgrade-Insecure-Requests") != nullptr;
  if (!frame_document) return;
  g_signal_connect(resource, "failed", G_CALLBACK(OnSubframeResourceFailed), browser);
  g_signal_connect(resource, "failed-with-tls-errors", G_CALLBACK(OnSubframeResourceFailedWithTlsErrors), browser);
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


// One filter for every host window, matched by window id and by the serial at which the browser
// began to watch it. GDK's own object for a foreign window id outlives that window (and would be
// handed to the next window that gets the id), so nothing of it is used.
GdkFilterReturn HostWindowFilter(GdkXEvent* xevent, GdkEvent*, gpointer) {
  platform::XWindow window = 0;
  platform::WindowSize size;
  unsigned long serial = 0;
  platform::StructureEvent kind = platform::ReadStructureEvent(xevent, &window, &size, &serial);
  if (kind == platform::StructureEvent::kNone) return GDK_FILTER_CONTINUE;
  if (kind == platform::StructureEvent::kDestroy) {
    for (const auto& [id, browser] : LiveBrowsers()) {
      if (browser->GetWindowHandle() != window) continue;
      // X destroyed our window with the host's. Left to GDK, GTK would destroy the widgets at once,
      // in the middle of whatever WebKit is doing; the close path destroys them instead, and GDK's
      // requests on the window until then fail harmlessly.
      BrowserRef self = browser;
      self->impl()->window_destroyed = platform::CopyEvent(xevent);
      CloseForGoneParent(self.get());
      return GDK_FILTER_REMOVE;
    }
  }
  std::vector<BrowserRef> watching;
  for (const auto& [id, browser] : LiveBrowsers()) {
    if (browser->GetParentHandle() == window && serial >= browser->impl()->watch_serial) watching.push_back(browser);
  }
  for (const BrowserRef& browser : watching) {
    GtkWidget* own = browser->impl()->window;
    if (kind == platform::StructureEvent::kDestroy) {
      CloseForGoneParent(browser.get());
    } else if (own && !browser->IsParentGone()) {
      gtk_window_resize(GTK_WINDOW(own), std::max(1, size.width), std::max(1, size.height));
    }
  }
  return GDK_FILTER_CONTINUE;
}

gboolean OnMapped(GtkWidget*, GdkEvent*, Browser* browser) {
  Browser::Impl* impl = browser->impl();
  if (impl->created) return FALSE;
  impl->created = true;
  // Reported from a task, never from inside the creation, and only then does the first load
  // start, so that hosts hear of the browser before anything it does.
  BrowserRef self = Ref(browser);
  PostUITask([self] {
    Browser::Impl* impl = self->impl();
    if (!impl->view) return;
    self->client()->OnAfterCreated(self);
    if (!impl->startup_url.empty() && impl->view) {
      impl->host_navigation = client::EscapeUrlBytes(impl->startup_url);
      impl->host_load_restarted = false;
      webkit_web_view_load_uri(impl->view, impl->host_navigation.c_str());
    }
  });
  return FALSE;
}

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
  if (Browser* related = SameSiteBrowser(browser)) {
    impl->process_group = related->impl()->process_group;
    return WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related->impl()->view, "settings", settings, nullptr));
  }
  impl->process_group = ++next_group;
  if (WebKitWebView* view = NewViewInWarmProcess(settings)) return view;
  return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", WebContext(), "settings", settings, nullptr));
}

void CreateOnUIThread(unsigned long parent, BrowserSettings browser_settings, std::string url,
                      std::shared_ptr<BrowserClient> client) {
  platform::XDisplay* display = Display();
  // A browser over the whole screen is nobody's window.
  if (platform::IsRootWindow(display, parent)) return;
  static bool filter_installed = false;
  if (!filter_installed) gdk_window_add_filter(nullptr, HostWindowFilter, nullptr);
  filter_installed = true;
  // Watching first: a window destroyed after this is seen; one destroyed before fails the size.
  unsigned long watch_serial = platform::WatchStructure(display, parent);
  platform::WindowSize size;
  if (!platform::GetClientSize(display, parent, &size)) return;
  static int next_id = 0;
  auto browser = std::make_shared<Browser>(++next_id, parent, std::move(client));
  LiveBrowsers()[browser->GetIdentifier()] = browser;
  Browser::Impl* impl = browser->impl();
  impl->startup_url = url;
  impl->watch_serial = watch_serial;

  // A top-level GTK window (popup windows never get keyboard focus in GTK), kept away from any
  // window manager so that it can live inside the host's window.
  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Ours until the close path has destroyed it, whatever GTK does on the way.
  g_object_ref(impl->window);
  gtk_window_set_decorated(GTK_WINDOW(impl->window), FALSE);
  gtk_window_move(GTK_WINDOW(impl->window), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(impl->window), std::max(1, size.width), std::max(1, size.height));
  WebKitSettings* settings = NewViewSettings();
  impl->view = NewView(browser.get(), settings);
  g_object_unref(settings);
  // Before the first load, which the web process hears after this.
  impl->scheme_owner = browser_settings.scheme_owner;
  if (impl->scheme_owner) {
    impl->owned_page = webkit_web_view_get_page_id(impl->view);
    SetPageSchemeOwner(impl->owned_page, impl->scheme_owner);
  }
  gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));

  Browser* raw = browser.get();
  g_signal_connect(impl->view, "notify::uri", G_CALLBACK(OnUriChanged), raw);
  g_signal_connect(impl->view, "notify::page-id", G_CALLBACK(OnPageIdChanged), raw);
  g_signal_connect(impl->view, "notify::title", G_CALLBACK(OnTitleChanged), raw);
  g_signal_connect(impl->view, "notify::is-loading", G_CALLBACK(OnIsLoadingChanged), raw);
  g_signal_connect(webkit_web_view_get_back_forward_list(impl->view), "changed", G_CALLBACK(OnBackForwardListChanged),
                   raw);
  g_signal_connect(impl->view, "load-changed", G_CALLBACK(OnLoadChanged), raw);
  g_signal_connect(impl->view, "load-failed", G_CALLBACK(OnLoadFailed), raw);
  g_signal_connect(impl->view, "load-failed-with-tls-errors", G_CALLBACK(OnLoadFailedWithTlsErrors), raw);
  g_signal_connect(impl->view, "decide-policy", G_CALLBACK(OnDecidePolicy), raw);
  g_signal_connect(impl->view, "create", G_CALLBACK(OnCreate), raw);
  g_signal_connect(impl->view, "close", G_CALLBACK(OnClose), raw);
  g_signal_connect(impl->view, "button-press-event", G_CALLBACK(OnButtonPress), raw);
  g_signal_connect(impl->view, "user-message-received", G_CALLBACK(OnUserMessage), raw);
  g_signal_connect(impl->view, "resource-load-started", G_CALLBACK(OnResourceLoadStarted), raw);
  g_signal_connect(impl->view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), raw);
  g_signal_connect(impl->view, "key-press-event", G_CALLBACK(OnKeyEvent), raw);
  g_signal_connect(impl->view, "key-release-event", G_CALLBACK(OnKeyEvent), raw);
  g_signal_connect(impl->view, "context-menu", G_CALLBACK(OnContextMenu), raw);
  g_signal_connect(impl->view, "permission-request", G_CALLBACK(OnPermissionRequest), raw);
  // Nothing can be dropped into a browser: the view is no drop target at all, so a file dragged
  // onto it is refused rather than opened.
  gtk_drag_dest_unset(GTK_WIDGET(impl->view));
  g_signal_connect(impl->window, "map-event", G_CALLBACK(OnMapped), raw);
  WatchInspector(raw, impl->view);

  gtk_widget_realize(impl->window);
  gdk_window_set_override_redirect(gtk_widget_get_window(impl->window), TRUE);
  unsigned long xid = GDK_WINDOW_XID(gtk_widget_get_window(impl->window));
  browser->SetWindowHandle(xid);
  platform::Reparent(display, xid, parent, 0, 0);
  gtk_widget_show_all(impl->window);
}

}  // namespace

Browser::Browser(int id, unsigned long parent, std::shared_ptr<BrowserClient> client)
    : id_(id), parent_(parent), client_(std::move(client)), impl_(std::make_unique<Impl>()) {}

Browser::~Browser() = default;

void Browser::Create(unsigned long parent, const BrowserSettings& settings, const std::string& url,
                     std::shared_ptr<BrowserClient> client) {
  RunOnUIThread([parent, settings, url, client] { CreateOnUIThread(parent, settings, url, client); });
}

std::string Browser::GetURL() const {
  std::lock_guard<std::mutex> lock(url_lock_);
  return url_;
}

void Browser::SetCachedUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(url_lock_);
  url_ = url;
}

std::string Browser::GetCommittedURL() const {
  std::lock_guard<std::mutex> lock(url_lock_);
  return committed_url_;
}

void Browser::SetCommittedUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(url_lock_);
  committed_url_ = url;
}

void Browser::SetNavigationState(bool can_go_back, bool can_go_forward) {
  can_go_back_.store(can_go_back);
  can_go_forward_.store(can_go_forward);
}

#define ON_UI_WITH_VIEW(body)                   \
  BrowserRef self = shared_from_this();         \
  RunOnUIThread([self] {                        \
    WebKitWebView* view = self->impl()->view;   \
    if (!view) return;                          \
    body;                                       \
  })

void Browser::LoadURL(const std::string& url) {
  BrowserRef self = shared_from_this();
  RunOnUIThread([self, url] {
    // WebKit loads nothing, and says nothing, for an address that is not UTF-8.
    if (!self->impl()->view) return;
    self->impl()->host_navigation = client::EscapeUrlBytes(url);
    self->impl()->host_load_restarted = false;
    webkit_web_view_load_uri(self->impl()->view, self->impl()->host_navigation.c_str());
  });
}

void Browser::GoBack() { ON_UI_WITH_VIEW(webkit_web_view_go_back(view)); }
void Browser::GoForward() { ON_UI_WITH_VIEW(webkit_web_view_go_forward(view)); }
void Browser::Reload() { ON_UI_WITH_VIEW(webkit_web_view_reload(view)); }
void Browser::ReloadIgnoreCache() { ON_UI_WITH_VIEW(webkit_web_view_reload_bypass_cache(view)); }
void Browser::StopLoad() { ON_UI_WITH_VIEW(webkit_web_view_stop_loading(view)); }

void Browser::ExecuteJavaScript(const std::string& code, const std::string& script_url, int) {
  BrowserRef self = shared_from_this();
  RunOnUIThread([self, code, script_url] {
    WebKitWebView* view = self->impl()->view;
    if (!view) return;
    // Behind the bridge messages sent before it, ahead of those sent after it.
    if (SendOverChannel(self->impl()->channel, webkit_web_view_get_page_id(view),
                        {client::kEvaluateScriptMessage,
                         {client::Value::String(code), client::Value::String(script_url)}})) {
      return;
    }
    webkit_web_view_evaluate_javascript(view, code.c_str(), static_cast<gssize>(code.size()), nullptr,
                                        script_url.empty() ? nullptr : script_url.c_str(), nullptr, nullptr, nullptr);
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

void Browser::SetBounds(int x, int y, int width, int height) {
  BrowserRef self = shared_from_this();
  RunOnUIThread([self, x, y, width, height] {
    GtkWidget* window = self->impl()->window;
    if (!window) return;
    gtk_window_move(GTK_WINDOW(window), x, y);
    gtk_window_resize(GTK_WINDOW(window), std::max(1, width), std::max(1, height));
  });
}

void Browser::FillParent() {
  BrowserRef self = shared_from_this();
  RunOnUIThread([self] {
    GtkWidget* window = self->impl()->window;
    platform::WindowSize size;
    if (!window || !platform::GetClientSize(Display(), self->GetParentHandle(), &size)) return;
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    gtk_window_resize(GTK_WINDOW(window), std::max(1, size.width), std::max(1, size.height));
  });
}

void Browser::Show() {
  BrowserRef self = shared_from_this();
  RunOnUIThread([self] {
    GtkWidget* window = self->impl()->window;
    if (window && !gtk_widget_get_visible(window)) gtk_widget_show(window);
  });
}

void Browser::Hide() {
  BrowserRef self = shared_from_this();
  RunOnUIThread([self] {
    // Keeps its place but takes no room, as hidden browser windows do here.
    if (self->impl()->window) gtk_window_resize(GTK_WINDOW(self->impl()->window), 1, 1);
  });
}

void Browser::SetFocus(bool focus) {
  BrowserRef self = shared_from_this();
  RunOnUIThread([self, focus] {
    if (!self->impl()->view || !focus) return;
    platform::FocusWindow(Display(), self->GetWindowHandle());
    gtk_widget_grab_focus(GTK_WIDGET(self->impl()->view));
  });
}

void Browser::ShowDevTools() {
  ON_UI_WITH_VIEW(webkit_web_inspector_show(webkit_web_view_get_inspector(view)));
}

void Browser::CloseDevTools() {
  ON_UI_WITH_VIEW(webkit_web_inspector_close(webkit_web_view_get_inspector(view)));
}

void Browser::SendProcessMessage(const client::ProcessMessage& message) {
  BrowserRef self = shared_from_this();
  RunOnUIThread([self, message] {
    WebKitWebView* view = self->impl()->view;
    if (!view) return;
    // Names come from the host too (its query function names); the engine's own are not theirs.
    std::string name = client::ValidUtf8(message.name);
    if (client::IsEngineMessageName(name)) return;
    uint64_t page_id = webkit_web_view_get_page_id(view);
    if (name == message.name ? SendOverChannel(self->impl()->channel, page_id, message)
                             : SendOverChannel(self->impl()->channel, page_id, {name, message.args})) {
      return;
    }
    webkit_web_view_send_message_to_page(
        view, webkit_user_message_new(name.c_str(), client::ListToVariant(message.args)), nullptr, nullptr, nullptr);
  });
}

void StartWindowMove(unsigned long toplevel, int x_root, int y_root) {
  platform::StartWindowMove(Display(), toplevel, x_root, y_root);
}

BrowserRef BrowserForView(WebKitWebView* view) {
  for (const auto& [id, browser] : LiveBrowsers()) {
    if (browser->impl()->view == view) return browser;
  }
  return nullptr;
}

}  // namespace engine
