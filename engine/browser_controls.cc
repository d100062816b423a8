// What a host sets on one browser: zoom, user agent, sound, visibility, focus, the same-origin
// policy, and a picture of the view. Any thread; the work is done on the UI thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>
#include <string>

#include "common/string_util.h"
#include "engine/browser_impl.h"
#include "engine/engine.h"
#include "engine/off_screen.h"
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
    // An off-screen window hidden would lose its surface, and the host its frames; it stays.
    if (!window || self->IsOffScreen()) return;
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
    if (!self->impl()->view) return;
    FocusOffScreenWindow(self->impl()->surface, false);
    platform::FocusWindow(Display(), self->GetParentHandle());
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

namespace {

// The engine answers each search with one of these, in the order asked.
void AnswerFind(Browser* browser, int matches, bool found) {
  Browser::Impl* impl = browser->impl();
  if (impl->find_waiting.empty()) return;
  Browser::Impl::FindWaiting waiting = std::move(impl->find_waiting.front());
  impl->find_waiting.pop_front();
  if (!found && !waiting.step) {
    impl->find_matches = impl->find_current = 0;
  } else if (!found) {
    // A step past the end without wrapping: the engine stays on the match it had.
  } else if (!waiting.step) {
    impl->find_matches = matches;
    impl->find_current = waiting.backwards ? matches : 1;
  }
  waiting.done(impl->find_matches, impl->find_current);
}

void OnFoundText(WebKitFindController*, guint matches, Browser* browser) {
  AnswerFind(browser, static_cast<int>(matches), true);
}

void OnFailedToFindText(WebKitFindController*, Browser* browser) { AnswerFind(browser, 0, false); }

}  // namespace

void Browser::Find(const std::string& text, uint32_t options, std::function<void(int matches, int current)> done) {
  BrowserRef self = shared_from_this();
  RunOnUIThread([self, text, options, done = std::move(done)]() mutable {
    Impl* impl = self->impl();
    if (!impl->view) return done(0, 0);
    WebKitFindController* finder = webkit_web_view_get_find_controller(impl->view);
    if (text.empty()) {
      webkit_find_controller_search_finish(finder);
      impl->find_text.clear();
      impl->find_current = impl->find_matches = 0;
      return done(0, 0);
    }
    if (!impl->find_connected) {
      impl->signals.emplace_back(finder, "found-text", G_CALLBACK(OnFoundText), self.get());
      impl->signals.emplace_back(finder, "failed-to-find-text", G_CALLBACK(OnFailedToFindText), self.get());
      impl->find_connected = true;
    }
    const bool backwards = options & 2;
    guint flags = WEBKIT_FIND_OPTIONS_NONE;
    if (!(options & 1)) flags |= WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE;
    if (backwards) flags |= WEBKIT_FIND_OPTIONS_BACKWARDS;
    if (options & 4) flags |= WEBKIT_FIND_OPTIONS_WRAP_AROUND;
    const bool again = text == impl->find_text && (options & 1) == (impl->find_options & 1) && impl->find_matches > 0;
    impl->find_text = client::ValidUtf8(text);
    impl->find_options = options;
    impl->find_waiting.push_back({again, backwards, std::move(done)});
    if (again) {
      // Which match the engine selects now; it says only that it found one.
      int n = impl->find_matches;
      int next = impl->find_current + (backwards ? -1 : 1);
      if (next < 1) next = (options & 4) ? n : 1;
      if (next > n) next = (options & 4) ? 1 : n;
      impl->find_current = next;
      // From the match selected now, in the direction asked.
      webkit_find_controller_search(finder, impl->find_text.c_str(), flags, G_MAXUINT);
      return;
    }
    // A new text from the top (or, backwards, from the end): the engine searches from the
    // selection, which is let go first.
    webkit_find_controller_search_finish(finder);
    webkit_web_view_execute_editing_command(impl->view, "Unselect");
    webkit_find_controller_search(finder, impl->find_text.c_str(), flags | WEBKIT_FIND_OPTIONS_WRAP_AROUND, G_MAXUINT);
  });
}

namespace {

using PrintDone = std::function<void(bool ok, std::string error)>;

struct Printing {
  PrintDone done;
  std::string error;
};

void OnPrintFailed(WebKitPrintOperation*, GError* error, Printing* printing) {
  printing->error = error && error->message ? error->message : "the page could not be printed";
}

void OnPrintFinished(WebKitPrintOperation* operation, Printing* printing) {
  std::unique_ptr<Printing> owned(printing);
  owned->done(owned->error.empty(), owned->error);
  g_object_unref(operation);
}

}  // namespace

void Browser::PrintToPdf(const std::string& path, PrintDone done) {
  BrowserRef self = shared_from_this();
  RunOnUIThread([self, path, done = std::move(done)]() mutable {
    WebKitWebView* view = self->impl()->view;
    if (!view) return done(false, "no such browser");
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return done(false, "not an absolute path: " + path);
    // GTK's own "print to file" printer, with no dialog: what a desktop's "Save as PDF" does.
    GtkPrintSettings* settings = gtk_print_settings_new();
    // The printer's name is GTK's, in the user's language.
    gtk_print_settings_set_printer(settings, g_dgettext("gtk30", "Print to File"));
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
    g_free(uri);
    WebKitPrintOperation* operation = webkit_print_operation_new(view);
    webkit_print_operation_set_print_settings(operation, settings);
    g_object_unref(settings);
    auto* printing = new Printing{std::move(done), {}};
    g_signal_connect(operation, "failed", G_CALLBACK(OnPrintFailed), printing);
    g_signal_connect(operation, "finished", G_CALLBACK(OnPrintFinished), printing);
    webkit_print_operation_print(operation);
  });
}

void Browser::SetAccelerators(const std::vector<std::string>& accelerators) {
  BrowserRef self = shared_from_this();
  RunOnUIThread([self, accelerators] {
    std::vector<Impl::Accelerator> parsed;
    for (const std::string& text : accelerators) {
      guint keyval = 0;
      GdkModifierType modifiers = static_cast<GdkModifierType>(0);
      gtk_accelerator_parse(text.c_str(), &keyval, &modifiers);
      if (keyval == 0) continue;
      parsed.push_back({gdk_keyval_to_lower(keyval), modifiers, text});
    }
    self->impl()->accelerators = std::move(parsed);
  });
}

}  // namespace engine
