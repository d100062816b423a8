// A host that serves a small web app from its own memory through a scheme it answers, and talks to
// it with messages: the page asks the host for the time of day (trell.request), the host answers,
// and the host posts a greeting the page shows. Prints one line per event, for people and tests:
//   host-window 0xXID | served URL STATUS | page-message TEXT | title TEXT
//
//   app_host [--exit-after EVENT|LINE]   (end after the first line of that event, or that very line)
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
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
  if (!g_exit_after.empty() && (line == g_exit_after || line.substr(0, line.find(' ')) == g_exit_after)) g_stop = true;
}

// The whole app, by path: content type and body.
const std::map<std::string, std::pair<std::string, std::string>> kApp = {
    {"/index.html",
     {"text/html",
      "<!doctype html><html><head><title>App</title><link rel=stylesheet href=style.css>"
      "<script src=app.js defer></script></head><body><h1 id=greeting>…</h1><p id=time></p></body></html>"}},
    {"/style.css", {"text/css", "body { font: 16px sans-serif; background: #204060; color: white; }"}},
    {"/app.js",
     {"text/javascript",
      "trell.onmessage = (e) => { document.getElementById('greeting').textContent = e.data.greeting; };\n"
      "trell.request({want: 'time'}).then((t) => {\n"
      "  document.getElementById('time').textContent = t;\n"
      "  document.title = 'App ready';\n"
      "});\n"}},
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--exit-after" && i + 1 < argc) {
      g_exit_after = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--exit-after EVENT]\n", argv[0]);
      return 2;
    }
  }
  signal(SIGINT, [](int) { g_stop = true; });
  signal(SIGTERM, [](int) { g_stop = true; });
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "app_host: cannot open the X display\n");
    return 1;
  }
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 480, 320, 0, 0,
                                      BlackPixel(display, DefaultScreen(display)));
  XStoreName(display, window, "trellhost app example");
  XMapWindow(display, window);
  XSync(display, False);
  char hex[32];
  std::snprintf(hex, sizeof(hex), "0x%lx", window);
  Say(std::string("host-window ") + hex);

  trell::Host host({.launch = true});
  // Callbacks run on the connection's thread; answering from there is fine.
  host.OnResourceRequest([&](const trell::ResourceRequest& r) {
    auto request = trell::ParseResourceRequest(r.text);
    if (!request) return;
    std::string path = request->url.substr(request->url.find('/', request->url.find("//") + 2));
    auto file = kApp.find(path.substr(0, path.find('?')));
    if (file == kApp.end()) {
      host.RespondResource(r.request_id, 404, {{"Content-Type", "text/plain"}}, "not in the app");
      Say("served " + request->url + " 404");
      return;
    }
    host.RespondResource(r.request_id, 200, {{"Content-Type", file->second.first + "; charset=utf-8"}},
                         file->second.second);
    Say("served " + request->url + " 200");
  });
  host.OnPageMessage([&](const trell::PageMessage& m) {
    Say("page-message " + m.text);
    if (m.request_id == 0) return;
    std::time_t now = std::time(nullptr);
    char when[64];
    std::strftime(when, sizeof(when), "\"%H:%M:%S\"", std::localtime(&now));
    host.AnswerPageRequest(m.window_id, m.request_id, when);
    host.PostMessage(m.window_id, "{\"greeting\": \"Hello from the host\"}");
  });
  host.OnTitleChanged([](const trell::TitleChanged& e) { Say("title " + e.title); });
  host.OnDisconnected([] { g_stop = true; });
  if (host.Connect() != trell::ConnectStatus::kConnected) {
    std::fprintf(stderr, "app_host: %s\n", host.error().c_str());
    return 1;
  }
  host.RegisterAnsweringScheme("app", "bundle");
  host.CreateBrowser({.window_id = 1, .parent_window = static_cast<uint32_t>(window), .rect = {0, 0, 480, 320},
                      .url = "app://bundle/index.html"});
  while (!g_stop) {
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    poll(&fd, 1, 100);
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
    }
  }
  host.CloseBrowser(1);
  host.Disconnect();
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  return 0;
}
