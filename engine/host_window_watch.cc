#include "engine/host_window_watch.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "common/logging.h"
#include "engine/browser_impl.h"
#include "engine/engine.h"
#include "engine/live_browsers.h"
#include "engine/shared_process_loads.h"

namespace engine {
namespace {

// The host's window is gone, and ours with it: the browser closes the ordinary way, once, from a
// task of its own rather than from inside GDK's event handling.
void CloseForGoneParent(Browser* browser) {
  browser->MarkParentGone();
  Browser::Impl* impl = browser->impl();
  if (impl->close_posted || !impl->window) return;
  impl->close_posted = true;
  BrowserRef self = Ref(browser);
  PostUITask([self] { self->CloseBrowser(true); });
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

void StartFirstLoad(Browser* browser) {
  Browser::Impl* impl = browser->impl();
  impl->first_load_waits_for_scale = false;
  if (!impl->startup_url.empty() && impl->view) RequestHostLoad(browser, impl->startup_url);
}

// WebKit hears of the window's scale in its own handler of this signal, connected before this
// one, and tells the web process before any load's request, which goes the same way after it.
void OnScaleFactor(GtkWidget* view, GParamSpec*, Browser* browser) {
  browser->impl()->view_scale = gtk_widget_get_scale_factor(view);
  StartFirstLoadAtScale(browser);
}

// A page waits for its window's scale this long at most: then it begins at the scale there is,
// rather than never.
constexpr guint kScaleWaitSeconds = 10;

gboolean OnScaleWaitOver(gpointer data) {
  if (BrowserRef browser = static_cast<std::weak_ptr<Browser>*>(data)->lock()) {
    if (browser->impl()->first_load_waits_for_scale) {
      TRELL_LOG(Warning) << "browser " << browser->GetIdentifier() << ": its window did not get scale "
                         << browser->impl()->off_screen_scale << "; its page begins at "
                         << browser->impl()->view_scale;
      StartFirstLoad(browser.get());
    }
  }
  return G_SOURCE_REMOVE;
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
    if (!impl->view) return;
    // The window takes its display's scale only once it has shown something: an off-screen page
    // begun before that would be laid out and drawn at scale 1 first.
    if (self->IsOffScreen() && impl->surface && impl->view_scale < impl->off_screen_scale) {
      impl->first_load_waits_for_scale = true;
      g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, kScaleWaitSeconds, OnScaleWaitOver,
                                 new std::weak_ptr<Browser>(self),
                                 [](gpointer data) { delete static_cast<std::weak_ptr<Browser>*>(data); });
      return;
    }
    StartFirstLoad(self.get());
  });
  return FALSE;
}

}  // namespace

void StartFirstLoadAtScale(Browser* browser) {
  Browser::Impl* impl = browser->impl();
  if (impl->first_load_waits_for_scale && impl->view && impl->view_scale >= impl->off_screen_scale) {
    StartFirstLoad(browser);
  }
}

unsigned long WatchHostWindow(platform::XDisplay* display, unsigned long parent) {
  static bool filter_installed = false;
  if (!filter_installed) gdk_window_add_filter(nullptr, HostWindowFilter, nullptr);
  filter_installed = true;
  return platform::WatchStructure(display, parent);
}

void ConnectHostWindowWatch(Browser* browser, GtkWidget* window, SignalConnections& into) {
  into.emplace_back(window, "map-event", G_CALLBACK(OnMapped), browser);
  if (GtkWidget* view = GTK_WIDGET(browser->impl()->view); view && browser->IsOffScreen()) {
    browser->impl()->view_scale = gtk_widget_get_scale_factor(view);
    into.emplace_back(view, "notify::scale-factor", G_CALLBACK(OnScaleFactor), browser);
  }
}

}  // namespace engine
