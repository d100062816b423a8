/*
 * Thin operations over Xlib for querying, placing, focusing and watching windows by raw id. One
 * lazily opened connection is the only shared state; its errors are swallowed, while the window
 * functions work on whichever connection they are handed. Queries wait for the server's reply,
 * whereas most changes are only flushed, so a failed change surfaces later as an X error and not
 * as a return value. For destruction news, WatchStructure comes first, its serial is kept, and
 * later events are compared with it, whether drained by TakeDestroyedWindows or decoded by
 * ReadStructureEvent.
 */
#include "platform/x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

// Null until HostWindowDisplay succeeds and again after CloseHostWindowDisplay. No lock guards it,
// so both belong on one thread.
Display* g_host_window_display = nullptr;

// Xlib's per-connection error hook: False keeps the error from the process-wide handler, which
// belongs to GDK and would end the process.
Bool SwallowError(Display*, XErrorEvent*, xError*) { return False; }

// An EWMH request: a 32-bit client message about `window`, sent to the root window where the
// window manager listens.
void SendToWindowManager(Display* display, Window window, const char* type, const long (&data)[5]) {
  XEvent event;
  std::memset(&event, 0, sizeof(event));
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, type, False);
  // Format 32 still takes an array of C longs; Xlib sends the low 32 bits of each, even where long
  // has 64.
  event.xclient.format = 32;
  for (int i = 0; i < 5; ++i) event.xclient.data.l[i] = data[i];
  // The window manager is the client that selects SubstructureRedirect on the root, so this mask
  // is what routes the message to it.
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(display);
}

}  // namespace

void InitXThreads() { XInitThreads(); }

XDisplay* HostWindowDisplay() {
  if (g_host_window_display) return g_host_window_display;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  // Xlib looks the hook up by error code, so it is installed for each code, extension errors
  // included, before anyone else gets the connection.
  for (int code = 1; code <= LastExtensionError; ++code) XESetWireToError(display, code, SwallowError);
  g_host_window_display = display;
  return display;
}

// Pointers obtained earlier from HostWindowDisplay dangle after this; the next call there opens a
// new connection.
void CloseHostWindowDisplay() {
  if (g_host_window_display) XCloseDisplay(g_host_window_display);
  g_host_window_display = nullptr;
}

bool IsWindow(XDisplay* display, XWindow window) {
  if (!display || !window) return false;
  XWindowAttributes attributes;
  return XGetWindowAttributes(display, window, &attributes) != 0;
}

// Needs no round trip: the roots of all screens are already in the connection's setup data.
bool IsRootWindow(XDisplay* display, XWindow window) {
  if (!display || !window) return false;
  for (int screen = 0; screen < ScreenCount(display); ++screen) {
    if (RootWindow(display, screen) == window) return true;
  }
  return false;
}

bool GetClientSize(XDisplay* display, XWindow window, WindowSize* size) {
  if (!display || !window) return false;
  XWindowAttributes attributes;
  // On failure `size` keeps its old contents, so callers must check the result before reading it.
  if (!XGetWindowAttributes(display, window, &attributes)) return false;
  size->width = attributes.width;
  size->height = attributes.height;
  return true;
}

void MoveResize(XDisplay* display, XWindow window, int x, int y, int width, int height) {
  if (!display || !window) return;
  // X refuses empty windows; a degenerate rectangle still moves the window.
  XMoveResizeWindow(display, window, x, y, width > 0 ? width : 1, height > 0 ? height : 1);
  // Without the flush the request could sit in Xlib's output buffer until some later call sends
  // it.
  XFlush(display);
}

void Map(XDisplay* display, XWindow window) {
  if (!display || !window) return;
  XMapWindow(display, window);
  XFlush(display);
}

void Iconify(XDisplay* display, XWindow window) {
  if (!display || !window) return;
  XIconifyWindow(display, window, DefaultScreen(display));
  XFlush(display);
}

void Maximize(XDisplay* display, XWindow window) {
  if (!display || !window) return;
  // Mapping goes first because a window manager acts on state messages for windows it already
  // manages. Both directions then travel in one message, so they change together.
  XMapWindow(display, window);
  const long add = 1, normal_source = 1;
  SendToWindowManager(display, window, "_NET_WM_STATE",
                      {add, static_cast<long>(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_VERT", False)),
                       static_cast<long>(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_HORZ", False)), normal_source, 0});
}

void Reparent(XDisplay* display, XWindow window, XWindow parent, int x, int y) {
  if (!display || !window || !parent) return;
  // The coordinates are relative to the new parent. The server unmaps a mapped window for the move
  // and maps it again afterwards.
  XReparentWindow(display, window, parent, x, y);
  XFlush(display);
}

XWindow TopLevelAncestor(XDisplay* display, XWindow window) {
  if (!display || !window) return 0;
  XWindow current = window;
  for (;;) {
    Window root, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    // One round trip per level; a window that vanishes during the climb ends it with 0.
    if (!XQueryTree(display, current, &root, &parent, &children, &count)) return 0;
    if (children) XFree(children);
    // A zero parent means `current` is itself a root, which is then returned. Under a window
    // manager that reparents, the result is its frame and not the application's own window.
    if (parent == root || parent == 0) return current;
    current = parent;
  }
}

void StartWindowMove(XDisplay* display, XWindow toplevel, int x_root, int y_root) {
  if (!display || !toplevel) return;
  // The press's implicit grab would keep the pointer from the window manager.
  XUngrabPointer(display, CurrentTime);
  const long move = 8, button = 1, normal_source = 1;
  SendToWindowManager(display, toplevel, "_NET_WM_MOVERESIZE", {x_root, y_root, move, button, normal_source});
}

void FocusWindow(XDisplay* display, XWindow window) {
  if (!display || !window) return;
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  // Carried out before anything that follows from it (the page's focus, the host's news): a key
  // that comes after those must find the focus moved, and a busy server may take another client's
  // requests first.
  XSync(display, False);
}

unsigned long WatchStructure(XDisplay* display, XWindow window) {
  if (!display || !window) return 0;
  // Read before XSelectInput, since this is the number that request will carry; read afterwards it
  // would be one too high.
  unsigned long serial = NextRequest(display);
  XSelectInput(display, window, StructureNotifyMask);
  XFlush(display);
  return serial;
}

void TakeDestroyedWindows(XDisplay* display, const std::function<void(XWindow, unsigned long)>& destroyed) {
  if (!display) return;
  // With events already queued Xlib reads nothing more; once the queue is empty it reads what
  // the socket holds, without blocking and without a request.
  for (int queued; (queued = XEventsQueued(display, QueuedAfterReading)) > 0;) {
    // Takes exactly the counted events, because XNextEvent blocks on an empty queue. For the same
    // reason `destroyed` must not take events from this connection itself.
    while (queued-- > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == DestroyNotify) destroyed(event.xdestroywindow.window, event.xany.serial);
    }
  }
}

float ScreenScaleFactor(XDisplay* display) {
  if (!display) return 1.0f;
  if (const char* resources = XResourceManagerString(display)) {
    const char* dpi = std::strstr(resources, "Xft.dpi:");
    if (dpi) {
      // atof skips leading blanks and gives 0 for text that is no number, which falls through to
      // the screen's measurements. A value of 144 yields 1.5.
      double value = std::atof(dpi + std::strlen("Xft.dpi:"));
      if (value > 0) return static_cast<float>(value / 96.0);
    }
  }
  int screen = DefaultScreen(display);
  int width_mm = DisplayWidthMM(display, screen);
  // Some servers report no physical size; this also avoids dividing by zero.
  if (width_mm <= 0) return 1.0f;
  // 25.4 converts millimetres to inches: 1920 pixels across 508 mm is 96 dpi, a factor of 1.0.
  double dpi = DisplayWidth(display, screen) * 25.4 / width_mm;
  return static_cast<float>(dpi / 96.0);
}

// `serial` is filled for any event, `window` only for the two recognised kinds and `size` only for
// kConfigure; otherwise the caller's values stay.
StructureEvent ReadStructureEvent(const void* xevent, XWindow* window, WindowSize* size, unsigned long* serial) {
  const XEvent* event = static_cast<const XEvent*>(xevent);
  *serial = event->xany.serial;
  if (event->type == ConfigureNotify) {
    *window = event->xconfigure.window;
    size->width = event->xconfigure.width;
    size->height = event->xconfigure.height;
    return StructureEvent::kConfigure;
  }
  if (event->type == DestroyNotify) {
    *window = event->xdestroywindow.window;
    return StructureEvent::kDestroy;
  }
  return StructureEvent::kNone;
}

std::vector<unsigned char> CopyEvent(const void* xevent) {
  const auto* bytes = static_cast<const unsigned char*>(xevent);
  // Copies the whole XEvent union, so the pointer must refer to a full XEvent and not just one
  // member struct. Pointers inside the event are copied as they are.
  return std::vector<unsigned char>(bytes, bytes + sizeof(XEvent));
}

void PutBackEvent(XDisplay* display, const std::vector<unsigned char>& event) {
  if (!display || event.size() != sizeof(XEvent)) return;
  XEvent copy;
  std::memcpy(&copy, event.data(), sizeof(copy));
  // The event goes to the head of the queue and is the next one read, so several kept events must
  // be put back newest first to come out in their original order.
  XPutBackEvent(display, &copy);
}

}  // namespace platform
