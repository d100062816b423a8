#pragma once

#include <atomic>

namespace client {

// The press-to-drag of one root window: while the app-caption flag is on, a left press in the
// page moves the host's top-level window instead of reaching the page. Shared between the main
// thread (flag, windows) and the engine's UI thread (presses).
class RenderWidgetHook {
 public:
  void SetAppCaption(int enabled) { app_caption_.store(enabled); }
  int app_caption() const { return app_caption_.load(); }
  void SetTopLevelWindow(unsigned long window) { top_level_window_.store(window); }
  unsigned long top_level_window() const { return top_level_window_.load(); }
  void SetBrowserWindow(unsigned long window) { browser_window_.store(window); }

  // There is no render widget to find on X11: presses come straight from the view. Always true
  // once the browser window is known.
  bool Install() const { return browser_window_.load() != 0; }

  // UI thread: true when the press started a window move and must not reach the page.
  bool OnMousePress(int button, int x_root, int y_root);

 private:
  std::atomic<int> app_caption_{0};
  std::atomic<unsigned long> top_level_window_{0};
  std::atomic<unsigned long> browser_window_{0};
};

}  // namespace client
