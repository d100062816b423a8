#include "x11_client.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <stdexcept>

namespace harness {

XClient::XClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  if (!display_) throw std::runtime_error("cannot open display " + display);
}

XClient::~XClient() { XCloseDisplay(display_); }

Window XClient::CreateWindow(const std::string& title, int x, int y, int width, int height, bool map) {
  Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), x, y, width, height, 0, 0,
                                      WhitePixel(display_, DefaultScreen(display_)));
  XStoreName(display_, window, title.c_str());
  Atom net_wm_name = XInternAtom(display_, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
  XChangeProperty(display_, window, net_wm_name, utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  XSelectInput(display_, window, StructureNotifyMask);
  if (map) XMapWindow(display_, window);
  XSync(display_, False);
  return window;
}

void XClient::DestroyWindow(Window window) {
  XDestroyWindow(display_, window);
  XSync(display_, False);
}

void XClient::Drain() {
  XSync(display_, False);
  while (XPending(display_)) {
    XEvent event;
    XNextEvent(display_, &event);
    events_.push_back(event);
  }
}

std::vector<XClientMessageEvent> XClient::TakeClientMessages(Window window, const std::string& atom_name) {
  Drain();
  Atom atom = XInternAtom(display_, atom_name.c_str(), False);
  std::vector<XClientMessageEvent> out;
  for (auto it = events_.begin(); it != events_.end();) {
    if (it->type == ClientMessage && it->xclient.window == window && it->xclient.message_type == atom) {
      out.push_back(it->xclient);
      it = events_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

}  // namespace harness
