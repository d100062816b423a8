// The baseline for the browser benchmark: a bare WebKitGTK program that puts N views in N windows
// and loads a page in each (view i the (i mod count)th of the addresses given). Prints "created_ms loaded_ms" for the first view, then
// "ready" once every view has loaded, and the first view's titles ("title T"); runs until it is killed. Windows are
// 400×300, or $BARE_WEBKIT_SIZE (WxH).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

using Clock = std::chrono::steady_clock;
Clock::time_point g_start;
int g_loaded = 0;
int g_views = 1;
double g_created_ms = -1;

double Ms() { return std::chrono::duration<double, std::milli>(Clock::now() - g_start).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  g_views = std::atoi(argv[1]);
  gtk_init(&argc, &argv);
  const int url_count = argc - 2;
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  int width = 400, height = 300;
  if (const char* size = std::getenv("BARE_WEBKIT_SIZE")) std::sscanf(size, "%dx%d", &width, &height);
  g_start = Clock::now();
  for (int i = 0; i < g_views; ++i) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    GtkWidget* view = webkit_web_view_new_with_settings(settings);
    gtk_container_add(GTK_CONTAINER(window), view);
    if (i == 0) {
      g_signal_connect(view, "notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer) {
                         std::printf("title %s\n", webkit_web_view_get_title(v) ? webkit_web_view_get_title(v) : "");
                         std::fflush(stdout);
                       }),
                       nullptr);
      g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         if (g_created_ms < 0) g_created_ms = Ms();
                         return FALSE;
                       }),
                       nullptr);
    }
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer index) {
                       if (event != WEBKIT_LOAD_FINISHED) return;
                       if (GPOINTER_TO_INT(index) == 0) std::printf("%.1f %.1f\n", g_created_ms, Ms());
                       if (++g_loaded == g_views) std::printf("ready\n");
                       std::fflush(stdout);
                     }),
                     GINT_TO_POINTER(i));
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[2 + i % url_count]);
  }
  gtk_main();
  return 0;
}
