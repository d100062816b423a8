// X11 calls on windows we do not own (the host's) and on our own browser windows. Every call
// survives a window that has vanished: X errors on foreign windows are expected.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

struct _XDisplay;

namespace platform {

using XDisplay = _XDisplay;
using XWindow = unsigned long;

// Must run before any other Xlib call of the process: the engine's UI thread and the main
// thread may both talk to the server.
void InitXThreads();

// The main thread's own connection for its calls on host windows, opened on first use. GDK's
// connection belongs to the engine's thread; this one never reports an error to anybody (a host
// may destroy its window at any moment, so errors on host windows are expected). Null without a
// display.
XDisplay* HostWindowDisplay();
void CloseHostWindowDisplay();

struct WindowSize {
  int width = 0;
  int height = 0;
};

bool IsWindow(XDisplay* display, XWindow window);
bool IsRootWindow(XDisplay* display, XWindow window);
// The window's size; false when it is not a window.
bool GetClientSize(XDisplay* display, XWindow window, WindowSize* size);
void MoveResize(XDisplay* display, XWindow window, int x, int y, int width, int height);
void Map(XDisplay* display, XWindow window);
void Iconify(XDisplay* display, XWindow window);
void Maximize(XDisplay* display, XWindow window);
void Reparent(XDisplay* display, XWindow window, XWindow parent, int x, int y);
// The ancestor that is a child of the root window; 0 when `window` is not a window.
XWindow TopLevelAncestor(XDisplay* display, XWindow window);
// The press-to-drag: gives up the pointer and asks the window manager to move `toplevel` from the
// pointer position (EWMH _NET_WM_MOVERESIZE, direction move, button 1, normal source).
void StartWindowMove(XDisplay* display, XWindow toplevel, int x_root, int y_root);
void FocusWindow(XDisplay* display, XWindow window);
// Asks for the window's size and destruction events on the given connection. Returns the serial
// of the request: events of that window with a lower serial happened before the watch began (to
// an earlier window that had the same id).
unsigned long WatchStructure(XDisplay* display, XWindow window);
// Hands every destruction of a watched window that the server has already sent to this
// connection to `destroyed` (window, serial), taking it from what has arrived on the socket
// without asking the server anything. Other events on the connection are dropped.
void TakeDestroyedWindows(XDisplay* display, const std::function<void(XWindow, unsigned long)>& destroyed);
// Xft.dpi (or else the screen's own resolution) over 96; 1.0 when neither is known.
float ScreenScaleFactor(XDisplay* display);

// Reads a raw X event: kinds the browser follows on its host window.
enum class StructureEvent { kNone, kConfigure, kDestroy };
StructureEvent ReadStructureEvent(const void* xevent, XWindow* window, WindowSize* size, unsigned long* serial);
// A raw X event kept aside, and given back to the connection's queue later.
std::vector<unsigned char> CopyEvent(const void* xevent);
void PutBackEvent(XDisplay* display, const std::vector<unsigned char>& event);

}  // namespace platform
