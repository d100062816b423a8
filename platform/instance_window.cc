/*
 * Finds a window by its title on the X display and sends it a client message with an all-zero
 * payload. The work is done on a display connection of its own, opened and closed within the call.
 * With no display it does nothing, and the caller is not told whether a window was found.
 */
#include "platform/instance_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform {
namespace {

// Xlib's default handler would end the process on an error such as BadWindow.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

bool HasTitle(Display* display, Window window, const std::string& title) {
  Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  // The length is in 32-bit units, so up to 4096 bytes of title are read.
  if (XGetWindowProperty(display, window, net_wm_name, 0, 1024, False, utf8, &type, &format, &count,
                         &after, &data) == Success && data) {
    bool match = type == utf8 && format == 8 && std::string(reinterpret_cast<char*>(data), count) == title;
    XFree(data);
    if (match) return true;
  }
  // Falls back to the older WM_NAME property when the UTF-8 title is absent or differs.
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name) {
    bool match = title == name;
    XFree(name);
    return match;
  }
  return false;
}

std::vector<Window> Children(Display* display, Window window) {
  Window root, parent;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<Window> out;
  if (XQueryTree(display, window, &root, &parent, &children, &count)) {
    out.assign(children, children + count);
    if (children) XFree(children);
  }
  return out;
}

// Searches the root's children and their children only, and gives None when no title matches
// exactly.
Window FindWindowByTitle(Display* display, const std::string& title) {
  for (Window top : Children(display, DefaultRootWindow(display))) {
    if (HasTitle(display, top, title)) return top;
    // Under a reparenting window manager the client window is a child of its frame.
    for (Window child : Children(display, top)) {
      if (HasTitle(display, child, title)) return child;
    }
  }
  return None;
}

}  // namespace

void PokeInstanceWindow(const std::string& title) {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return;
  Display* display = XOpenDisplay(name);
  if (!display) return;
  // The other instance's window may vanish while we look at it.
  auto* previous = XSetErrorHandler(IgnoreErrors);
  Window target = FindWindowByTitle(display, title);
  if (target != None) {
    XEvent event;
    std::memset(&event, 0, sizeof(event));
    event.xclient.type = ClientMessage;
    event.xclient.window = target;
    event.xclient.message_type = XInternAtom(display, "WM_COPYDATA", False);
    event.xclient.format = 8;  // bytes 0-15 the payload's 16 zero bytes, 16-19 zero
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    XSendEvent(display, target, False, NoEventMask, &event);
  }
  // Waits until the server has processed everything, so that late errors still reach IgnoreErrors
  // before the previous handler returns.
  XSync(display, False);
  XSetErrorHandler(previous);
  XCloseDisplay(display);
}

}  // namespace platform
