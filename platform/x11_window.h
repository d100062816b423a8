// X11 calls on windows we do not own (the host's) and on our own browser windows. Every call
// survives a window that has vanished: X errors on foreign windows are expected.
#pragma once

#include <cstdint>

struct _XDisplay;

namespace platform {

using XDisplay = _XDisplay;
using XWindow = unsigned long;

// Must run before any other Xlib call of the process: the engine's UI thread and the main
// thread may both talk to the server.
void InitXThreads();
// From now on BadWindow, BadDrawable and BadMatch are ignored; every other error goes to the
// handler installed before (GDK's, which ends the process).
void InstallForeignWindowErrorHandler();

struct WindowSize {
  int width = 0;
  int height = 0;
};

bool IsWindow(XDisplay* display, XWindow window);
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
// Asks for the window's size and destruction events on the given connection.
void WatchStructure(XDisplay* display, XWindow window);
// Xft.dpi (or else the screen's own resolution) over 96; 1.0 when neither is known.
float ScreenScaleFactor(XDisplay* display);

// Reads a raw X event: kinds the browser follows on its host window.
enum class StructureEvent { kNone, kConfigure, kDestroy };
StructureEvent ReadStructureEvent(const void* xevent, XWindow* window, WindowSize* size);

}  // namespace platform
