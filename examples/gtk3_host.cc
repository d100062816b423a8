// A GTK 3 host: a GtkWindow whose X window holds the browser, which fills it and follows its
// size. Prints the same event lines as sdk_host.
//   gtk3_host [--url URL] [--size WxH] [--resize WxH]
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "trell/host.h"

namespace {

// Carries page events from the SDK's connection thread to GTK's main loop, where they are printed
// and may trigger one resize. The handlers hold a reference to this state, but read and write it
// only inside work posted through OnGtkThread, so it needs no lock.
struct App {
  GtkWidget* window = nullptr;
  trell::Host* host = nullptr;
  int resize_width = 0, resize_height = 0;
  bool resized = false;
};

void Say(const std::string& line) {
  // Flushed line by line, so a reader on a pipe sees each event as it happens.
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string Hex(unsigned long value) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "0x%lx", value);
  return buffer;
}

// Runs `work` on GTK's thread: the SDK calls back on its connection's thread.
template <typename F>
void OnGtkThread(F work) {
  // The work outlives this call, so it moves to the heap; the idle callback, a plain C function
  // without captures, receives it as its data pointer and deletes it after its single run.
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

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  std::string url = "about:blank";
  int width = 640, height = 480;
  App app;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An option given last, without its value, fails the `i + 1 < argc` test and ends in the usage
    // message.
    if (arg == "--url" && i + 1 < argc) url = argv[++i];
    else if (arg == "--size" && i + 1 < argc) std::sscanf(argv[++i], "%dx%d", &width, &height);
    else if (arg == "--resize" && i + 1 < argc) std::sscanf(argv[++i], "%dx%d", &app.resize_width, &app.resize_height);
    else {
      std::fprintf(stderr, "usage: %s [--url URL] [--size WxH] [--resize WxH]\n", argv[0]);
      return 2;
    }
  }

  app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(app.window), "trellhost GTK 3 example");
  gtk_window_set_default_size(GTK_WINDOW(app.window), width, height);
  g_signal_connect(app.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(app.window);
  // The widget has a GDK window only once realized, which showing it above ensures.
  Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(app.window));
  Say("host-window " + Hex(xid));

  trell::Host host({.launch = true});
  app.host = &host;
  host.OnBrowserCreated([](const trell::BrowserCreated& e) {
    uint32_t browser_window = e.browser_window;
    OnGtkThread([browser_window] { Say("browser-created " + Hex(browser_window)); });
  });
  host.OnLoadEvent([&app](const trell::LoadEvent& e) {
    if (!e.finished()) return;
    // Copied because the posted work runs after this callback may have returned.
    std::string loaded = e.url;
    OnGtkThread([&app, loaded] {
      Say("load-finished " + loaded);
      // Only the first finished load resizes: `--resize 800x600` prints "resized 800 600" once,
      // and a width left at 0 means no resize.
      if (app.resize_width > 0 && !app.resized) {
        app.resized = true;
        gtk_window_resize(GTK_WINDOW(app.window), app.resize_width, app.resize_height);
        Say("resized " + std::to_string(app.resize_width) + " " + std::to_string(app.resize_height));
      }
    });
  });
  host.OnTitleChanged([](const trell::TitleChanged& e) {
    std::string title = e.title;
    OnGtkThread([title] { Say("title " + title); });
  });
  host.OnDisconnected([] { OnGtkThread([] { gtk_main_quit(); }); });
  if (host.Connect() != trell::ConnectStatus::kConnected) {
    std::fprintf(stderr, "gtk3_host: %s\n", host.error().c_str());
    return 1;
  }
  host.CreateBrowser({.window_id = 1, .parent_window = static_cast<uint32_t>(xid), .rect = {0, 0, width, height},
                      .url = url});
  // Blocks until the window is destroyed or the connection drops.
  gtk_main();
  host.Disconnect();
  return 0;
}
