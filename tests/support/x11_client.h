// Plain Xlib windows playing the host's windows, and what the tests read back from X.
#pragma once

#include <X11/Xlib.h>

#include <string>
#include <vector>

#include "harness.h"

namespace harness {

class XClient {
 public:
  explicit XClient(const std::string& display);
  ~XClient();
  Display* display() const { return display_; }

  // A top-level window with WM_NAME and _NET_WM_NAME set to `title`.
  Window CreateWindow(const std::string& title, int x, int y, int width, int height, bool map = true);
  void DestroyWindow(Window window);

  // ClientMessage events of type `atom_name` that reached `window` so far (after an XSync).
  std::vector<XClientMessageEvent> TakeClientMessages(Window window, const std::string& atom_name);

 private:
  void Drain();

  Display* display_;
  std::vector<XEvent> events_;
};

}  // namespace harness
