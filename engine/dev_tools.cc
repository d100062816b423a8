#include "engine/dev_tools.h"

#include <cstdio>
#include <map>

// Before X's headers, whose macros clash with our names.
#include "engine/engine.h"
#include "engine/inspector.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace engine {

struct TempWindow::State {
  GtkWidget* window = nullptr;
};

namespace {

// UI thread only.
TempWindow::State*& CurrentTempWindow() {
  static TempWindow::State* current = nullptr;
  return current;
}

struct DevToolsWindow {
  GtkWidget* window = nullptr;
  std::shared_ptr<DevToolsClient> client;
  // Null once the inspector has closed (or its view is gone); the window then stays, empty.
  WebKitWebInspector* inspector = nullptr;
};

// Keyed by the window's X id. UI thread only.
std::map<unsigned long, DevToolsWindow>& DevToolsWindows() {
  static std::map<unsigned long, DevToolsWindow> windows;
  return windows;
}

gboolean OnDevToolsWindowDelete(GtkWidget* window, GdkEvent*, gpointer);

void ForgetInspector(DevToolsWindow& entry) {
  if (!entry.inspector) return;
  g_object_remove_weak_pointer(G_OBJECT(entry.inspector), reinterpret_cast<gpointer*>(&entry.inspector));
  entry.inspector = nullptr;
}

// Takes the inspector's view out of its window, leaving the window on the screen.
void EmptyWindow(DevToolsWindow& entry) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(entry.window));
  if (child) gtk_container_remove(GTK_CONTAINER(entry.window), child);
  ForgetInspector(entry);
}

void DestroyEntry(unsigned long xid) {
  auto it = DevToolsWindows().find(xid);
  if (it == DevToolsWindows().end()) return;
  WebKitWebInspector* inspector = it->second.inspector;
  ForgetInspector(it->second);
  GtkWidget* window = it->second.window;
  DevToolsWindows().erase(it);
  g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(OnDevToolsWindowDelete), nullptr);
  // Closing first lets WebKit end the inspector's page in order; its "closed" finds no window now.
  if (inspector) webkit_web_inspector_close(inspector);
  gtk_widget_destroy(window);
}

gboolean OnDevToolsWindowDelete(GtkWidget* window, GdkEvent*, gpointer) {
  unsigned long xid = GDK_WINDOW_XID(gtk_widget_get_window(window));
  auto it = DevToolsWindows().find(xid);
  if (it == DevToolsWindows().end()) return FALSE;
  std::shared_ptr<DevToolsClient> client = it->second.client;
  DestroyEntry(xid);
  client->OnDevToolsWindowClosed();
  return TRUE;
}

std::string CssColor(uint32_t argb) {
  char css[96];
  std::snprintf(css, sizeof(css), "window { background-color: rgb(%u, %u, %u); }", (argb >> 16) & 0xFFu,
                (argb >> 8) & 0xFFu, argb & 0xFFu);
  return css;
}

GtkWidget* NewDevToolsWindow(const DevToolsWindowSettings& settings) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_window_set_wmclass(GTK_WINDOW(window), settings.window_class.c_str(), settings.window_class.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 700);
  GtkCssProvider* css = gtk_css_provider_new();
  std::string text = CssColor(settings.background_color);
  gtk_css_provider_load_from_data(css, text.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  g_signal_connect(window, "delete-event", G_CALLBACK(OnDevToolsWindowDelete), nullptr);
  return window;
}

void Reparent(GtkWidget* widget, GtkWidget* container) {
  g_object_ref(widget);
  if (GtkWidget* parent = gtk_widget_get_parent(widget)) gtk_container_remove(GTK_CONTAINER(parent), widget);
  gtk_container_add(GTK_CONTAINER(container), widget);
  g_object_unref(widget);
}

// Both "open-window" and "attach" end here: the inspector never docks into the host's window
// (the page there is the host's), it always gets a window of its own.
gboolean HostInspector(WebKitWebInspector* inspector, DevToolsWindowRequest* request) {
  WebKitWebViewBase* inspector_view = webkit_web_inspector_get_web_view(inspector);
  if (!inspector_view) return FALSE;
  GtkWidget* view = GTK_WIDGET(inspector_view);
  for (auto& [xid, entry] : DevToolsWindows()) {
    if (entry.inspector == inspector && gtk_widget_get_parent(view) == entry.window) {
      gtk_window_present(GTK_WINDOW(entry.window));
      return TRUE;
    }
  }
  DevToolsWindowSettings settings;
  // Inspector windows are X windows the host knows by id; with no X display there is nowhere to
  // show one.
  const bool on_x = GDK_IS_X11_DISPLAY(gdk_display_get_default());
  std::shared_ptr<DevToolsClient> client = on_x ? (*request)(&settings) : nullptr;
  if (!client) {
    // Nowhere to show it: the inspector is closed again rather than docked into the page.
    g_object_ref(inspector);
    PostUITask([inspector] {
      webkit_web_inspector_close(inspector);
      g_object_unref(inspector);
    });
    return TRUE;
  }
  // The view the engine made waits in the hidden window while its own window is built.
  if (auto* temp = static_cast<GtkWidget*>(TempWindow::CurrentWidget())) Reparent(view, temp);
  GtkWidget* window = NewDevToolsWindow(settings);
  gtk_widget_realize(window);
  unsigned long xid = GDK_WINDOW_XID(gtk_widget_get_window(window));
  DevToolsWindow& entry = DevToolsWindows()[xid];
  entry.window = window;
  entry.client = client;
  entry.inspector = inspector;
  g_object_add_weak_pointer(G_OBJECT(inspector), reinterpret_cast<gpointer*>(&entry.inspector));
  Reparent(view, window);
  gtk_widget_show_all(window);
  client->OnDevToolsWindowCreated(xid);
  return TRUE;
}

gboolean OnDetach(WebKitWebInspector* inspector, gpointer) {
  // Its place is the window it has; the inspector's own "detach" button would only move it.
  for (auto& [xid, entry] : DevToolsWindows()) {
    if (entry.inspector == inspector) return TRUE;
  }
  return FALSE;
}

void OnInspectorClosed(WebKitWebInspector* inspector, gpointer) {
  for (auto& [xid, entry] : DevToolsWindows()) {
    if (entry.inspector == inspector) EmptyWindow(entry);
  }
}

}  // namespace

void WatchInspector(WebKitWebView* view, DevToolsWindowRequest request, SignalConnections& into) {
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
  auto forget = [](gpointer data, GClosure*) { delete static_cast<DevToolsWindowRequest*>(data); };
  into.emplace_back(inspector, "open-window", G_CALLBACK(HostInspector), new DevToolsWindowRequest(request), forget);
  into.emplace_back(inspector, "attach", G_CALLBACK(HostInspector), new DevToolsWindowRequest(std::move(request)),
                    forget);
  into.emplace_back(inspector, "detach", G_CALLBACK(OnDetach), nullptr);
  // Not tied to the browser: it must still empty the window when the view goes.
  g_signal_connect(inspector, "closed", G_CALLBACK(OnInspectorClosed), nullptr);
}

void UnwatchInspector(SignalConnections& watch, WebKitWebView* view) {
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
  // Whoever the watch served hears nothing of the inspector's close.
  watch.clear();
  for (auto& [xid, entry] : DevToolsWindows()) {
    if (entry.inspector == inspector) {
      webkit_web_inspector_close(inspector);
      break;
    }
  }
  // Whatever WebKit did on closing, no window may keep a view whose page is going.
  for (auto& [xid, entry] : DevToolsWindows()) {
    if (entry.inspector == inspector) EmptyWindow(entry);
  }
}

void CloseDevToolsWindow(unsigned long window) {
  RunOnUIThread([window] { DestroyEntry(window); });
}

TempWindow::TempWindow() : state_(std::make_shared<State>()) {
  std::shared_ptr<State> state = state_;
  RunOnUIThread([state] {
    state->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_window_set_wmclass(GTK_WINDOW(state->window), "Client_TempWindow", "Client_TempWindow");
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_window_set_default_size(GTK_WINDOW(state->window), 1, 1);
    // An X window that exists from now on and is never shown.
    gtk_widget_realize(state->window);
    CurrentTempWindow() = state.get();
  });
}

TempWindow::~TempWindow() {
  std::shared_ptr<State> state = state_;
  RunOnUIThread([state] {
    if (CurrentTempWindow() == state.get()) CurrentTempWindow() = nullptr;
    if (state->window) gtk_widget_destroy(state->window);
    state->window = nullptr;
  });
}

void* TempWindow::CurrentWidget() {
  TempWindow::State* state = CurrentTempWindow();
  return state ? state->window : nullptr;
}

}  // namespace engine
