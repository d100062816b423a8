// What hosts ask of a browser once it exists: loads and navigation, scripts and messages for its
// page, its place and size, focus, and the inspector. Any thread; the work is done on the UI thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>
#include <string>

#include "common/page_channel.h"
#include "common/process_message.h"
#include "common/string_util.h"
#include "engine/browser_impl.h"
#include "engine/direct_channel.h"
#include "engine/engine.h"
#include "engine/off_screen.h"
#include "engine/shared_process_loads.h"
#include "engine/x_display.h"

namespace engine {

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
    // A first load still waiting for its window's scale is this one now.
    if (self->impl()->first_load_waits_for_scale) {
      self->impl()->startup_url = url;
      return;
    }
    RequestHostLoad(self.get(), url);
  });
}

void BeginHostLoad(Browser::Impl* impl, const std::string& url) {
  impl->host_navigation = client::EscapeUrlBytes(url);
  impl->host_load_restarted = false;
  webkit_web_view_load_uri(impl->view, impl->host_navigation.c_str());
}

void Browser::GoBack() { ON_UI_WITH_VIEW(webkit_web_view_go_back(view)); }
void Browser::GoForward() { ON_UI_WITH_VIEW(webkit_web_view_go_forward(view)); }
void Browser::Reload() { ON_UI_WITH_VIEW(webkit_web_view_reload(view)); }
void Browser::ReloadIgnoreCache() { ON_UI_WITH_VIEW(webkit_web_view_reload_bypass_cache(view)); }
void Browser::StopLoad() {
  ON_UI_WITH_VIEW({
    DropHeldLoad(self.get());
    webkit_web_view_stop_loading(view);
  });
}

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

namespace {

using ScriptDone = std::function<void(Browser::ScriptOutcome, std::string)>;

void OnScriptEvaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptDone> done(static_cast<ScriptDone*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    std::string message = error && error->message ? error->message : "the script did not run";
    if (error) g_error_free(error);
    (*done)(Browser::ScriptOutcome::kException, client::ValidUtf8(message));
    return;
  }
  char* json = jsc_value_to_json(value, 0);
  if (!json) {
    // A value JSON cannot write (a cycle) throws; undefined and functions have no JSON form and read
    // as null, as JSON.stringify leaves them in an array.
    JSCContext* context = jsc_value_get_context(value);
    if (JSCException* exception = jsc_context_get_exception(context)) {
      const char* message = jsc_exception_get_message(exception);
      std::string text = client::ValidUtf8(message ? message : "the value has no JSON form");
      jsc_context_clear_exception(context);
      g_object_unref(value);
      (*done)(Browser::ScriptOutcome::kException, std::move(text));
      return;
    }
  }
  std::string text = json ? json : "null";
  g_free(json);
  g_object_unref(value);
  (*done)(Browser::ScriptOutcome::kValue, std::move(text));
}

}  // namespace

void Browser::EvaluateJavaScript(const std::string& code, const std::string& world, ScriptDone done) {
  BrowserRef self = shared_from_this();
  RunOnUIThread([self, code, world, done = std::move(done)]() mutable {
    WebKitWebView* view = self->impl()->view;
    if (!view) {
      done(ScriptOutcome::kNoBrowser, "no such browser");
      return;
    }
    // The view finishes or cancels every evaluation, also when it goes: `done` is always heard.
    webkit_web_view_evaluate_javascript(view, code.data(), static_cast<gssize>(code.size()),
                                        world.empty() ? nullptr : world.c_str(), nullptr, nullptr, OnScriptEvaluated,
                                        new ScriptDone(std::move(done)));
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
    if (!self->impl()->view) return;
    FocusOffScreenWindow(self->impl()->surface, focus);
    if (!focus) return;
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

}  // namespace engine
