// A GTK 4 host, native on Wayland (or anywhere GTK 4 runs): no window is lent to the browser. The
// program draws the page off-screen; this window shows its pictures (and its popups, such as a
// select's list, over them, and the cursor the page wants) and sends it the pointer, the wheel,
// the keys and its size.
//   gtk4_host [--url URL] [--size WxH]
// It runs a program of its own (in a runtime folder of its own, so that one already running
// without off-screen drawing is not taken), and prints event lines as the other examples do.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "trell/host.h"

namespace {

constexpr uint32_t kWindowId = 1;

// A picture copied out of the program's buffer (which goes back as soon as the callback returns).
struct Copy {
  std::vector<uint8_t> pixels;  // premultiplied ARGB words, as cairo's ARGB32
  int width = 0, height = 0, stride = 0, scale = 1, x = 0, y = 0;
};

struct App {
  GtkWidget* area = nullptr;
  GMainLoop* loop = nullptr;
  trell::Host* host = nullptr;
  Copy page;
  std::map<uint32_t, Copy> popups;  // drawn over the page, newest (highest) last
  double pointer_x = 0, pointer_y = 0;
  bool pictured = false;
};

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Runs `work` on GTK's thread: the SDK calls back on its connection's thread.
template <typename F>
void OnGtkThread(F work) {
  auto* task = new F(std::move(work));
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* f = static_cast<F*>(data);
        (*f)();
        delete f;
        return G_SOURCE_REMOVE;
      },
      task);
}

void Paint(cairo_t* cr, const Copy& copy, double x, double y) {
  if (copy.pixels.empty()) return;
  cairo_surface_t* surface = cairo_image_surface_create_for_data(const_cast<uint8_t*>(copy.pixels.data()),
                                                                 CAIRO_FORMAT_ARGB32, copy.width, copy.height,
                                                                 copy.stride);
  // The picture has `scale` pixels a logical one: cairo draws it at its logical size.
  cairo_surface_set_device_scale(surface, copy.scale, copy.scale);
  cairo_set_source_surface(cr, surface, x, y);
  cairo_paint(cr);
  cairo_surface_destroy(surface);
}

void Draw(GtkDrawingArea*, cairo_t* cr, int, int, gpointer data) {
  auto* app = static_cast<App*>(data);
  Paint(cr, app->page, 0, 0);
  for (const auto& [id, popup] : app->popups) Paint(cr, popup, popup.x, popup.y);
}

void Pointer(App* app, trell::PointerAction action, double x, double y, uint32_t button = 0, int dx = 0, int dy = 0) {
  app->host->OffScreenPointer(kWindowId, action, static_cast<int32_t>(x), static_cast<int32_t>(y), button, dx, dy);
}

void ConnectInput(App* app) {
  GtkWidget* area = app->area;
  gtk_widget_set_focusable(area, TRUE);

  GtkEventController* motion = gtk_event_controller_motion_new();
  g_signal_connect(motion, "motion", G_CALLBACK(+[](GtkEventControllerMotion*, double x, double y, App* app) {
                     app->pointer_x = x;
                     app->pointer_y = y;
                     Pointer(app, trell::PointerAction::kMotion, x, y);
                   }),
                   app);
  g_signal_connect(motion, "leave", G_CALLBACK(+[](GtkEventControllerMotion*, App* app) {
                     Pointer(app, trell::PointerAction::kLeave, app->pointer_x, app->pointer_y);
                   }),
                   app);
  gtk_widget_add_controller(area, motion);

  GtkGesture* click = gtk_gesture_click_new();
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click), 0);  // every button
  g_signal_connect(click, "pressed", G_CALLBACK(+[](GtkGestureClick* g, int, double x, double y, App* app) {
                     gtk_widget_grab_focus(app->area);
                     Pointer(app, trell::PointerAction::kPress, x, y, gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(g)));
                   }),
                   app);
  g_signal_connect(click, "released", G_CALLBACK(+[](GtkGestureClick* g, int, double x, double y, App* app) {
                     Pointer(app, trell::PointerAction::kRelease, x, y, gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(g)));
                   }),
                   app);
  gtk_widget_add_controller(area, GTK_EVENT_CONTROLLER(click));

  GtkEventController* scroll = gtk_event_controller_scroll_new(GTK_EVENT_CONTROLLER_SCROLL_BOTH_AXES);
  g_signal_connect(scroll, "scroll", G_CALLBACK(+[](GtkEventControllerScroll* s, double dx, double dy, App* app) {
                     // A wheel's clicks as clicks; a touchpad's glide in pixels.
                     if (gtk_event_controller_scroll_get_unit(s) == GDK_SCROLL_UNIT_WHEEL) {
                       Pointer(app, trell::PointerAction::kWheel, app->pointer_x, app->pointer_y, 0,
                               static_cast<int>(dx), static_cast<int>(dy));
                     } else {
                       Pointer(app, trell::PointerAction::kScroll, app->pointer_x, app->pointer_y, 0,
                               static_cast<int>(dx), static_cast<int>(dy));
                     }
                     return TRUE;
                   }),
                   app);
  gtk_widget_add_controller(area, scroll);

  // Keys by their hardware code, which is the X keycode: the program takes evdev codes (8 less).
  GtkEventController* keys = gtk_event_controller_key_new();
  g_signal_connect(keys, "key-pressed", G_CALLBACK(+[](GtkEventControllerKey*, guint, guint code, GdkModifierType, App* app) {
                     if (code >= 8) app->host->OffScreenKey(kWindowId, code - 8, true);
                     return TRUE;
                   }),
                   app);
  g_signal_connect(keys, "key-released", G_CALLBACK(+[](GtkEventControllerKey*, guint, guint code, GdkModifierType, App* app) {
                     if (code >= 8) app->host->OffScreenKey(kWindowId, code - 8, false);
                   }),
                   app);
  gtk_widget_add_controller(area, keys);

  g_signal_connect(area, "resize", G_CALLBACK(+[](GtkDrawingArea*, int width, int height, App* app) {
                     if (width > 0 && height > 0) {
                       app->host->ResizeOffScreen(kWindowId, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
                     }
                   }),
                   app);
}

Copy CopyOf(const trell::Picture& picture) {
  Copy copy;
  copy.width = static_cast<int>(picture.width);
  copy.height = static_cast<int>(picture.height);
  copy.stride = static_cast<int>(picture.width * 4);
  copy.scale = static_cast<int>(std::max(1u, picture.scale));
  copy.x = picture.x;
  copy.y = picture.y;
  copy.pixels.resize(static_cast<size_t>(copy.stride) * copy.height);
  for (int row = 0; row < copy.height; ++row) {
    std::memcpy(&copy.pixels[static_cast<size_t>(row) * copy.stride], picture.pixels + static_cast<size_t>(row) * picture.stride,
                static_cast<size_t>(copy.stride));
  }
  if (picture.format == trell::PixelFormat::kXrgb8888) {
    for (size_t i = 3; i < copy.pixels.size(); i += 4) copy.pixels[i] = 0xFF;  // cairo reads the alpha
  }
  return copy;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url = "about:blank";
  int width = 800, height = 600;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--url" && i + 1 < argc) {
      url = argv[++i];
    } else if (arg == "--size" && i + 1 < argc) {
      std::sscanf(argv[++i], "%dx%d", &width, &height);
    } else {
      std::fprintf(stderr, "usage: %s [--url URL] [--size WxH]\n", argv[0]);
      return 2;
    }
  }
  gtk_init();
  App app;
  app.loop = g_main_loop_new(nullptr, FALSE);
  GtkWidget* window = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(window), "trellhost GTK 4 example");
  app.area = gtk_drawing_area_new();
  gtk_drawing_area_set_content_width(GTK_DRAWING_AREA(app.area), width);
  gtk_drawing_area_set_content_height(GTK_DRAWING_AREA(app.area), height);
  gtk_drawing_area_set_draw_func(GTK_DRAWING_AREA(app.area), Draw, &app, nullptr);
  gtk_window_set_child(GTK_WINDOW(window), app.area);
  // Ended by a signal, it closes its browser and its program as when its window is closed.
  for (int signal_number : {SIGINT, SIGTERM}) {
    g_unix_signal_add(signal_number, +[](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_CONTINUE;
    }, app.loop);
  }
  g_signal_connect(window, "close-request", G_CALLBACK(+[](GtkWindow*, App* app) {
                     g_main_loop_quit(app->loop);
                     return FALSE;
                   }),
                   &app);

  // The program of our own: its socket in a folder of our own (the toolkit has found its display
  // through the user's runtime folder already).
  const char* user_runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string runtime = std::string(user_runtime && *user_runtime ? user_runtime : "/tmp") + "/trell-gtk4-XXXXXX";
  if (!mkdtemp(runtime.data())) {
    std::fprintf(stderr, "gtk4_host: cannot make a runtime folder\n");
    return 1;
  }
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  trell::Host host({.launch = true, .program_args = {"--off-screen-rendering-enabled"}, .restore_after_crash = false});
  app.host = &host;
  ConnectInput(&app);
  host.OnPicture([&app](const trell::Picture& picture) {
    if (picture.window_id != kWindowId) return;
    if (picture.cursor) {
      // The page's cursor becomes the area's: a picture with its hot spot, or none.
      // The texture has the picture's pixels: its hot spot too.
      const int hotspot_x = picture.x * static_cast<int>(picture.scale), hotspot_y = picture.y * static_cast<int>(picture.scale);
      OnGtkThread([&app, hotspot_x, hotspot_y, copy = picture.width ? CopyOf(picture) : Copy{}] {
        if (copy.pixels.empty()) return gtk_widget_set_cursor_from_name(app.area, "none");
        GBytes* bytes = g_bytes_new(copy.pixels.data(), copy.pixels.size());
        GdkTexture* texture = gdk_memory_texture_new(copy.width, copy.height, GDK_MEMORY_DEFAULT, bytes,
                                                     static_cast<gsize>(copy.stride));
        GdkCursor* cursor = gdk_cursor_new_from_texture(texture, hotspot_x, hotspot_y, nullptr);
        gtk_widget_set_cursor(app.area, cursor);
        g_object_unref(cursor);
        g_object_unref(texture);
        g_bytes_unref(bytes);
      });
      return;
    }
    const uint32_t popup = picture.popup;
    OnGtkThread([&app, popup, copy = CopyOf(picture)]() mutable {
      if (popup) {
        app.popups[popup] = std::move(copy);
      } else {
        if (!app.pictured) Say("picture " + std::to_string(copy.width) + "x" + std::to_string(copy.height));
        app.pictured = true;
        app.page = std::move(copy);
      }
      gtk_widget_queue_draw(app.area);
    });
  });
  host.OnOffScreenPopupGone([&app](const trell::OffScreenPopupGone& e) {
    const uint32_t popup = e.popup;
    OnGtkThread([&app, popup] {
      app.popups.erase(popup);
      gtk_widget_queue_draw(app.area);
    });
  });
  host.OnBrowserCreated([](const trell::BrowserCreated&) { OnGtkThread([] { Say("browser-created"); }); });
  host.OnLoadEvent([](const trell::LoadEvent& e) {
    if (!e.finished()) return;
    std::string loaded = e.url;
    OnGtkThread([loaded] { Say("load-finished " + loaded); });
  });
  host.OnTitleChanged([](const trell::TitleChanged& e) {
    std::string title = e.title;
    OnGtkThread([title] { Say("title " + title); });
  });
  host.OnDisconnected([&app] { OnGtkThread([&app] { g_main_loop_quit(app.loop); }); });
  int code = 0;
  if (host.Connect() != trell::ConnectStatus::kConnected) {
    std::fprintf(stderr, "gtk4_host: %s\n", host.error().c_str());
    code = 1;
  } else {
    // The program's scale follows the window's (2 on a HiDPI screen).
    const int scale = std::clamp(gtk_widget_get_scale_factor(window), 1, 2);
    host.CreateOffScreenBrowser({.window_id = kWindowId, .width = static_cast<uint32_t>(width),
                                 .height = static_cast<uint32_t>(height), .scale = static_cast<uint32_t>(scale),
                                 .url = url});
    g_signal_connect(window, "notify::scale-factor", G_CALLBACK(+[](GtkWidget* w, GParamSpec*, App* app) {
                       app->host->SetOffScreenScale(kWindowId, static_cast<uint32_t>(std::clamp(gtk_widget_get_scale_factor(w), 1, 2)));
                     }),
                     &app);
    gtk_window_present(GTK_WINDOW(window));
    g_main_loop_run(app.loop);
    host.CloseBrowser(kWindowId);
    // The program is ours alone: it ends with its last browser, or is ended.
    if (host.program_pid() > 0 && !host.WaitProgramExit(std::chrono::seconds(10))) {
      kill(host.program_pid(), SIGTERM);
      if (!host.WaitProgramExit(std::chrono::seconds(10))) {
        std::fprintf(stderr, "gtk4_host: the program (pid %d) does not end\n", host.program_pid());
        code = 1;
      }
    }
  }
  host.Disconnect();
  std::error_code ignored;
  std::filesystem::remove_all(runtime, ignored);
  return code;
}
