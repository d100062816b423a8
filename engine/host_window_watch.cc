#include "engine/host_window_watch.h"

#include <algorithm>
#include <vector>

#include "common/string_util.h"
#include "engine/browser_impl.h"
#include "engine/engine.h"
#include "engine/live_browsers.h"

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
  if (impl->startup_url.empty() || !impl->view) return;
  impl->host_navigation = client::EscapeUrlBytes(impl->startup_url);
  impl->host_load_restarted = false;
  webkit_web_view_load_uri(impl->view, impl->host_navigation.c_str());
}

// The window takes its display's scale only once it has shown something; the web process hears of
// it before the first load's request, which comes after it on the same channel.
void OnScaleFactor(GtkWidget*, GParamSpec*, Browser* browser) { StartFirstLoadAtScale(browser); }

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
    // An off-screen page begun at scale 1 and drawn again at 2 shows its host the window's bare
    // background meanwhile, also after the page said it had drawn.
    if (self->IsOffScreen() && gtk_widget_get_scale_factor(GTK_WIDGET(impl->view)) < impl->off_screen_scale) {
      impl->first_load_waits_for_scale = true;
      impl->signals.emplace_back(impl->view, "notify::scale-factor", G_CALLBACK(OnScaleFactor), self.get());
      return;
    }
    StartFirstLoad(self.get());
  });
  return FALSE;
}

}  // namespace

void StartFirstLoadAtScale(Browser* browser) {
  Browser::Impl* impl = browser->impl();
  if (!impl->first_load_waits_for_scale || !impl->view ||
      gtk_widget_get_scale_factor(GTK_WIDGET(impl->view)) < impl->off_screen_scale) {
    return;
  }
  StartFirstLoad(browser);
}

unsigned long WatchHostWindow(platform::XDisplay* display, unsigned long parent) {
  static bool filter_installed = false;
  if (!filter_installed) gdk_window_add_filter(nullptr, HostWindowFilter, nullptr);
  filter_installed = true;
  return platform::WatchStructure(display, parent);
}

void ConnectHostWindowWatch(Browser* browser, GtkWidget* window, SignalConnections& into) {
  into.emplace_back(window, "map-event", G_CALLBACK(OnMapped), browser);
}

}  // namespace engine
