#include "engine/off_screen.h"

#include <gdk/gdkwayland.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "common/logging.h"
#include "engine/browser_impl.h"
#include "engine/engine.h"
#include "engine/host_window_watch.h"
#include "engine/off_screen_text_input.h"

namespace engine {
namespace {

struct Sink {
  int browser_id = 0;
  std::function<void(int, OffScreenFrame)> on_frame;
  std::function<void(int, uint32_t)> on_popup_gone;
  std::function<void(int)> on_cursor_hidden;
};

struct OffScreenDisplay {
  // Never destroyed: the toolkit ends the process when a display it holds goes away.
  platform::WaylandCompositor* compositor = nullptr;
  std::string folder;
  GdkDisplay* display = nullptr;  // UI thread
  std::atomic<bool> available{false};
  std::mutex lock;
  std::map<uint32_t, Sink> sinks;  // by surface
};

OffScreenDisplay& State() {
  static auto* state = new OffScreenDisplay;
  return *state;
}

void Discard(OffScreenFrame& frame) {
  if (frame.pool_fd >= 0) close(frame.pool_fd);
  frame.pool_fd = -1;
  if (State().compositor) State().compositor->ReleaseBuffer(frame.buffer);
}

// On the display's thread. A window's frames and its popups' (menus, lists) and cursors go to its browser;
// those of windows that are no browser's (a closing one's last frames, dialogs) are given back at
// once. The receiver is called under the lock, so that once a surface's route is gone none of its
// frames is on its way any more.
void OnFrame(OffScreenFrame frame) {
  std::lock_guard<std::mutex> hold(State().lock);
  auto found = State().sinks.find(frame.window);
  if (found == State().sinks.end() || !found->second.on_frame) return Discard(frame);
  found->second.on_frame(found->second.browser_id, std::move(frame));
}

void OnCursorHidden(uint32_t window) {
  std::lock_guard<std::mutex> hold(State().lock);
  auto found = State().sinks.find(window);
  if (found != State().sinks.end() && found->second.on_cursor_hidden) found->second.on_cursor_hidden(found->second.browser_id);
}

void OnSurfaceGone(uint32_t surface, uint32_t window) {
  if (surface == window) return;  // a window goes with its browser, which knows
  std::lock_guard<std::mutex> hold(State().lock);
  auto found = State().sinks.find(window);
  if (found != State().sinks.end() && found->second.on_popup_gone) {
    found->second.on_popup_gone(found->second.browser_id, surface);
  }
}

}  // namespace

bool StartOffScreenDisplay(const std::string& runtime_dir, std::function<void(uint64_t pool)> pool_gone,
                           std::string* error) {
  OffScreenDisplay& state = State();
  if (state.compositor) return true;
  if (runtime_dir.empty()) {
    *error = "no runtime folder of ours to put the display's socket in";
    return false;
  }
  std::string pattern = runtime_dir + "/trell-display-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    *error = "cannot make a folder for the display in " + runtime_dir;
    return false;
  }
  state.folder = pattern;
  std::unique_ptr<platform::WaylandCompositor> compositor = platform::WaylandCompositor::Start(
      state.folder + "/wayland-0", {OnFrame, OnSurfaceGone, OnCursorHidden,
       // Nothing goes anywhere once the program is on its way out.
       [pool_gone = std::move(pool_gone)](uint64_t pool) {
         std::lock_guard<std::mutex> hold(State().lock);
         if (State().available && pool_gone) pool_gone(pool);
       }}, error);
  if (!compositor) {
    std::filesystem::remove_all(state.folder);
    return false;
  }
  state.compositor = compositor.release();
  // The display is named relative to the runtime folder, as clients look for it: the web
  // processes' sandbox lets in the socket at that place only. A desktop's own Wayland display is
  // never used.
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (!xdg || runtime_dir != xdg) setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
  setenv("WAYLAND_DISPLAY", (state.folder.substr(runtime_dir.size() + 1) + "/wayland-0").c_str(), 1);
  return true;
}

bool OpenOffScreenDisplay() {
  OffScreenDisplay& state = State();
  if (!state.compositor) return false;
  // The default display is ours when it is a Wayland one: no other is known to the toolkit.
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_WAYLAND_DISPLAY(display)) {
    display = gdk_display_open(state.compositor->socket_path().c_str());
  }
  if (!display || !GDK_IS_WAYLAND_DISPLAY(display)) {
    TRELL_LOG(Error) << "the off-screen display does not open; no off-screen browser can be made";
    return false;
  }
  state.display = display;
  state.available = true;
  return true;
}

void RemoveOffScreenDisplayFolder() {
  OffScreenDisplay& state = State();
  {
    std::lock_guard<std::mutex> hold(state.lock);
    state.available = false;
    state.sinks.clear();
  }
  if (state.folder.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(state.folder, ignored);
  state.folder.clear();
}

bool OffScreenAvailable() { return State().available.load(); }

void ReleaseOffScreenFrame(uint64_t buffer) {
  if (State().compositor) State().compositor->ReleaseBuffer(buffer);
}

void FocusOffScreenWindow(uint32_t surface, bool focused) {
  if (surface && State().compositor) State().compositor->KeyboardFocus(surface, focused);
}

void PlaceOnOffScreenDisplay(GtkWidget* window) {
  if (State().display) gtk_window_set_screen(GTK_WINDOW(window), gdk_display_get_default_screen(State().display));
}

uint32_t RouteOffScreenFrames(GtkWidget* window, int browser_id, const OffScreenOptions& options) {
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (!gdk_window || !GDK_IS_WAYLAND_WINDOW(gdk_window)) return 0;
  wl_surface* surface = gdk_wayland_window_get_wl_surface(gdk_window);
  if (!surface) return 0;
  uint32_t id = wl_proxy_get_id(reinterpret_cast<wl_proxy*>(surface));
  // The display knows the surface once it has read the toolkit's requests so far: settings for it
  // sent before that would find no surface.
  gdk_display_sync(gtk_widget_get_display(window));
  {
    std::lock_guard<std::mutex> hold(State().lock);
    // At shutdown frames go nowhere any more, also a browser's made while it began.
    if (!State().available) return 0;
    State().sinks[id] = {browser_id, options.on_frame, options.on_popup_gone, options.on_cursor_hidden};
  }
  if (options.frame_rate > 0) State().compositor->SetFrameRate(id, static_cast<uint32_t>(options.frame_rate));
  if (options.scale > 1) State().compositor->SetScale(id, options.scale);
  return id;
}

void StopOffScreenFrames(uint32_t surface) {
  if (!surface) return;
  std::lock_guard<std::mutex> hold(State().lock);
  State().sinks.erase(surface);
}

// The browser's operations. Input goes to the display, which hands it to the window as a seat
// would; the window's surface is known once the window is realized.

void Browser::ResizeOffScreen(int width, int height) {
  BrowserRef self = shared_from_this();
  RunOnUIThread([self, width, height] {
    Browser::Impl* impl = self->impl();
    if (!impl->window || !impl->surface) return;
    int w = std::clamp(width, 1, 16384), h = std::clamp(height, 1, 16384);
    // The toolkit takes the size the display configures, as a window manager's.
    gtk_window_resize(GTK_WINDOW(impl->window), w, h);
    State().compositor->ResizeWindow(impl->surface, w, h);
  });
}

void Browser::SetOffScreenScale(int scale) {
  BrowserRef self = shared_from_this();
  RunOnUIThread([self, scale] {
    Browser::Impl* impl = self->impl();
    impl->off_screen_scale = std::clamp(scale, 1, 2);
    if (impl->surface) State().compositor->SetScale(impl->surface, impl->off_screen_scale);
    // A first load waiting for a larger scale waits no more for one that will not come.
    StartFirstLoadAtScale(self.get());
  });
}

void Browser::SetOffScreenFrameRate(int frames_per_second) {
  BrowserRef self = shared_from_this();
  RunOnUIThread([self, frames_per_second] {
    if (const uint32_t surface = self->impl()->surface) {
      State().compositor->SetFrameRate(surface, static_cast<uint32_t>(std::clamp(frames_per_second, 0, 1000)));
    }
  });
}

namespace {

// The kernel's button codes (linux/input-event-codes.h) for the host's 1, 2, 3, 8, 9.
uint32_t LinuxButton(int button) {
  switch (button) {
    case 1: return 0x110;  // BTN_LEFT
    case 2: return 0x112;  // BTN_MIDDLE
    case 3: return 0x111;  // BTN_RIGHT
    case 8: return 0x116;  // BTN_BACK
    case 9: return 0x115;  // BTN_FORWARD
    default: return 0;
  }
}

// The wheel's step in logical pixels, as desktops scroll one click.
constexpr double kWheelStep = 10.0;

}  // namespace

void Browser::OffScreenPointer(PointerAction action, int x, int y, int button, int dx, int dy) {
  BrowserRef self = shared_from_this();
  RunOnUIThread([self, action, x, y, button, dx, dy] {
    const uint32_t surface = self->impl()->surface;
    platform::WaylandCompositor* display = State().compositor;
    if (!surface || !self->impl()->view) return;
    switch (action) {
      case PointerAction::kMotion:
        display->PointerMotion(surface, x, y);
        break;
      case PointerAction::kPress:
      case PointerAction::kRelease:
        if (uint32_t code = LinuxButton(button)) {
          display->PointerMotion(surface, x, y);
          // A press gives the window the keyboard, as a click does on a desktop: without it the
          // page has no focus to give a field.
          if (action == PointerAction::kPress) display->KeyboardFocus(surface, true);
          display->PointerButton(surface, code, action == PointerAction::kPress);
        }
        break;
      case PointerAction::kScroll:
        display->PointerMotion(surface, x, y);
        display->PointerAxis(surface, dx, dy, 0, 0);
        break;
      case PointerAction::kWheel:
        display->PointerMotion(surface, x, y);
        display->PointerAxis(surface, dx * kWheelStep, dy * kWheelStep, dx, dy);
        break;
      case PointerAction::kLeave:
        display->PointerLeave(surface);
        break;
    }
  });
}

void Browser::OffScreenText(bool commit, const std::string& text, unsigned cursor) {
  BrowserRef self = shared_from_this();
  RunOnUIThread([self, commit, text, cursor] {
    WebKitWebView* view = self->impl()->view;
    if (!view) return;
    WebKitInputMethodContext* input = webkit_web_view_get_input_method_context(view);
    if (commit) {
      CommitHostText(input, text);
    } else {
      SetHostComposition(input, text, cursor);
    }
  });
}

void Browser::OffScreenKey(uint32_t evdev_key, bool pressed) {
  BrowserRef self = shared_from_this();
  RunOnUIThread([self, evdev_key, pressed] {
    const uint32_t surface = self->impl()->surface;
    // Codes past the keymap's range mean nothing.
    if (!surface || !self->impl()->view || evdev_key > 247) return;
    State().compositor->Key(surface, evdev_key, pressed);
  });
}

}  // namespace engine
