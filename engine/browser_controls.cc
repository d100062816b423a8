// What a host sets on one browser: zoom, user agent, sound, visibility, focus, the same-origin
// policy, and a picture of the view. Any thread; the work is done on the UI thread.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>
#include <string>

#include "engine/browser_impl.h"
#include "engine/engine.h"
#include "engine/x_display.h"
#include "platform/x11_window.h"

namespace engine {

namespace {

// Runs `body(view)` on the UI thread while the browser has its view.
template <typename Body>
void WithView(const BrowserRef& self, Body body) {
  RunOnUIThread([self, body = std::move(body)]() mutable {
    if (WebKitWebView* view = self->impl()->view) body(view);
  });
}

}  // namespace

void Browser::SetZoom(double level) {
  WithView(shared_from_this(), [level](WebKitWebView* view) { webkit_web_view_set_zoom_level(view, level); });
}

void Browser::SetUserAgent(const std::string& user_agent) {
  WithView(shared_from_this(), [user_agent](WebKitWebView* view) {
    // Each view has settings of its own (NewViewSettings). An empty agent is the engine's own.
    webkit_settings_set_user_agent(webkit_web_view_get_settings(view), user_agent.empty() ? nullptr : user_agent.c_str());
  });
}

void Browser::SetMuted(bool muted) {
  WithView(shared_from_this(), [muted](WebKitWebView* view) { webkit_web_view_set_is_muted(view, muted); });
}

void Browser::SetVisible(bool visible) {
  BrowserRef self = shared_from_this();
  RunOnUIThread([self, visible] {
    GtkWidget* window = self->impl()->window;
    if (!window) return;
    if (!visible) {
      gtk_widget_hide(window);
      return;
    }
    gtk_widget_show(window);
    self->FillParent();
  });
}

void Browser::TakeFocus() {
  BrowserRef self = shared_from_this();
  RunOnUIThread([self] {
    if (self->impl()->view) platform::FocusWindow(Display(), self->GetParentHandle());
  });
}

void Browser::SetSameOrigin(bool same_origin) {
  WithView(shared_from_this(), [same_origin](WebKitWebView* view) {
    webkit_settings_set_disable_web_security(webkit_web_view_get_settings(view), !same_origin);
  });
}

namespace {

using CaptureDone = std::function<void(bool ok, std::string png_or_error)>;

cairo_status_t AppendPng(void* out, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void OnSnapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CaptureDone> done(static_cast<CaptureDone*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    std::string message = error && error->message ? error->message : "the view gave no picture";
    if (error) g_error_free(error);
    (*done)(false, message);
    return;
  }
  std::string png;
  cairo_status_t status = cairo_surface_write_to_png_stream(surface, AppendPng, &png);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    (*done)(false, cairo_status_to_string(status));
    return;
  }
  (*done)(true, std::move(png));
}

}  // namespace

void Browser::CapturePng(CaptureDone done) {
  BrowserRef self = shared_from_this();
  RunOnUIThread([self, done = std::move(done)]() mutable {
    WebKitWebView* view = self->impl()->view;
    if (!view) {
      done(false, "no such browser");
      return;
    }
    // What is on the screen of the page, as it is drawn there.
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 OnSnapshot, new CaptureDone(std::move(done)));
  });
}

}  // namespace engine
