// A host that keeps its browser on its own site: the browser asks before every navigation and new
// window; addresses of the site (its scheme, host and port) stay in the browser, every other one is
// refused there, and a web address a person clicked is handed to the desktop's opener instead (what
// pages do by themselves opens nothing). Prints one line per event it handles:
//   host-window 0xXID | title TEXT | stayed URL | opened URL | refused URL
//
//   site_host --url URL [--opener PROGRAM] [--exit-after EVENT]
//     --opener PROGRAM   what opens the other addresses (default xdg-open), run with the address as its
//                        one argument: no shell sees it
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "trell/host.h"

extern char** environ;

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

// "scheme://host[:port]" of an address, the part that says which site it is.
std::string SiteOf(const std::string& url) {
  size_t start = url.find("://");
  if (start == std::string::npos) return url;
  size_t end = url.find_first_of("/?#", start + 3);
  return url.substr(0, end);
}

void OpenOutside(const std::string& opener, const std::string& url) {
  const char* argv[] = {opener.c_str(), url.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, opener.c_str(), nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
    std::fprintf(stderr, "site_host: cannot run %s\n", opener.c_str());
    return;
  }
  Say("opened " + url);
}

}  // namespace

int main(int argc, char** argv) {
  std::string url, opener = "xdg-open";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--url" && i + 1 < argc) {
      url = argv[++i];
    } else if (arg == "--opener" && i + 1 < argc) {
      opener = argv[++i];
    } else if (arg == "--exit-after" && i + 1 < argc) {
      g_exit_after = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s --url URL [--opener PROGRAM] [--exit-after EVENT]\n", argv[0]);
      return 2;
    }
  }
  if (url.empty()) {
    std::fprintf(stderr, "usage: %s --url URL [--opener PROGRAM] [--exit-after EVENT]\n", argv[0]);
    return 2;
  }
  signal(SIGINT, [](int) { g_stop = true; });
  signal(SIGTERM, [](int) { g_stop = true; });
  // The openers it starts are not waited for.
  signal(SIGCHLD, SIG_IGN);

  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "site_host: cannot open the X display\n");
    return 1;
  }
  const int width = 800, height = 600;
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, width, height, 0, 0,
                                      WhitePixel(display, DefaultScreen(display)));
  XStoreName(display, window, "trellhost site example");
  XMapWindow(display, window);
  XSync(display, False);
  char hex[32];
  std::snprintf(hex, sizeof(hex), "0x%lx", window);
  Say(std::string("host-window ") + hex);

  const std::string site = SiteOf(url);
  trell::Host host({.launch = true});
  host.OnTitleChanged([](const trell::TitleChanged& e) { Say("title " + e.title); });
  // Answered on the connection's thread at once: the page waits while the host decides.
  host.OnDecisionRequest([&](const trell::DecisionRequest& e) {
    bool ours = SiteOf(e.url) == site;
    if (e.decision == trell::Decision::kNewWindow) {
      // The site's own new windows open in its one browser.
      host.AnswerDecision(e.request_id, ours ? trell::DecisionAnswer::kOpenHere : trell::DecisionAnswer::kRefuse, 0,
                          0, "");
    } else {
      host.AnswerDecision(e.request_id, ours ? trell::DecisionAnswer::kAllow : trell::DecisionAnswer::kRefuse, 0, 0,
                          "");
    }
    bool web = e.url.rfind("https://", 0) == 0 || e.url.rfind("http://", 0) == 0;
    if (ours) {
      Say("stayed " + e.url);
    } else if (web && e.gesture) {
      OpenOutside(opener, e.url);
    } else {
      Say("refused " + e.url);
    }
  });
  host.OnDisconnected([] { g_stop = true; });
  if (host.Connect() != trell::ConnectStatus::kConnected) {
    std::fprintf(stderr, "site_host: %s\n", host.error().c_str());
    return 1;
  }
  constexpr uint32_t kNavigations = 1u << (static_cast<uint32_t>(trell::Decision::kNavigation) - 1);
  constexpr uint32_t kNewWindows = 1u << (static_cast<uint32_t>(trell::Decision::kNewWindow) - 1);
  host.CreateBrowser({.window_id = 1, .parent_window = static_cast<uint32_t>(window), .rect = {0, 0, width, height},
                      .url = url});
  // Taken in order after the creation: the browser decides so from its start.
  host.SetDecisions(1, kNavigations | kNewWindows, 0);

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
