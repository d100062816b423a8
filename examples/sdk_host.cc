// The smallest complete host on the trellhost SDK: a plain Xlib window with a browser that fills it
// and follows its size. Prints one line per event it handles, for people and for tests:
//   host-window 0xXID | browser-created 0xXID | load-finished URL | title TEXT | page-call A0 A1 |
//   resized W H
//
//   sdk_host [--url URL] [--size WxH] [--resize WxH] [--exit-after EVENT]
//     --resize WxH       once the first page has loaded, resize the window (as a user would)
//     --exit-after EVENT end after the first line of that event, e.g. page-call (a smoke test)
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "trell/host.h"

namespace {

std::atomic<bool> g_stop{false};
std::mutex g_print_lock;
std::string g_exit_after;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_print_lock);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  if (!g_exit_after.empty() && line.substr(0, line.find(' ')) == g_exit_after) g_stop = true;
}

std::string Hex(unsigned long value) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "0x%lx", value);
  return buffer;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url = "about:blank";
  int width = 640, height = 480, resize_width = 0, resize_height = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--url" && i + 1 < argc) {
      url = argv[++i];
    } else if (arg == "--size" && i + 1 < argc) {
      std::sscanf(argv[++i], "%dx%d", &width, &height);
    } else if (arg == "--resize" && i + 1 < argc) {
      std::sscanf(argv[++i], "%dx%d", &resize_width, &resize_height);
    } else if (arg == "--exit-after" && i + 1 < argc) {
      g_exit_after = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--url URL] [--size WxH] [--resize WxH] [--exit-after EVENT]\n", argv[0]);
      return 2;
    }
  }
  signal(SIGINT, [](int) { g_stop = true; });
  signal(SIGTERM, [](int) { g_stop = true; });

  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "sdk_host: cannot open the X display\n");
    return 1;
  }
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, width, height, 0, 0,
                                      WhitePixel(display, DefaultScreen(display)));
  XStoreName(display, window, "trellhost SDK example");
  XMapWindow(display, window);
  XSync(display, False);
  Say("host-window " + Hex(window));

  // Callbacks run on the connection's thread; they only print and raise flags here.
  std::atomic<bool> loaded{false};
  trell::Host host({.launch = true});
  host.OnBrowserCreated([&](const trell::BrowserCreated& e) {
    Say("browser-created " + Hex(e.browser_window));
  });
  host.OnLoadEvent([&](const trell::LoadEvent& e) {
    if (!e.finished()) return;
    Say("load-finished " + e.url);
    loaded = true;
  });
  host.OnTitleChanged([](const trell::TitleChanged& e) { Say("title " + e.title); });
  host.OnPageCall([](const trell::PageCall& e) { Say("page-call " + e.arg0 + " " + e.arg1); });
  host.OnDisconnected([] { g_stop = true; });
  if (host.Connect() != trell::ConnectStatus::kConnected) {
    std::fprintf(stderr, "sdk_host: %s\n", host.error().c_str());
    return 1;
  }
  host.CreateBrowser({.window_id = 1, .parent_window = static_cast<uint32_t>(window), .rect = {0, 0, width, height},
                      .url = url});

  bool resized = false;
  while (!g_stop) {
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    poll(&fd, 1, 100);
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
    }
    if (loaded && resize_width > 0 && !resized) {
      // The browser follows the window by itself: no command is needed.
      XResizeWindow(display, window, resize_width, resize_height);
      XSync(display, False);
      Say("resized " + std::to_string(resize_width) + " " + std::to_string(resize_height));
      resized = true;
    }
  }
  host.CloseBrowser(1);
  host.Disconnect();
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  return 0;
}
