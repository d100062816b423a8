// Plain Xlib windows playing the host's windows, and what the tests read back from X.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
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
  // The same, with the id of a window of this client that was destroyed: X lets a client hand a
  // freed id out again, and some clients do so at once.
  Window CreateWindowWithId(Window id, const std::string& title, int x, int y, int width, int height);
  void DestroyWindow(Window window);

  // ClientMessage events of type `atom_name` that reached `window` so far (after an XSync).
  std::vector<XClientMessageEvent> TakeClientMessages(Window window, const std::string& atom_name);
  // ConfigureNotify events of `window` received so far, oldest first.
  std::vector<XConfigureEvent> TakeConfigureEvents(Window window);
  // Selects events on the root window, so that the test can act as the window manager.
  void WatchRoot(long mask);

  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Geometry&) const = default;
  };
  std::vector<Window> Children(Window window);
  // Empty geometry when the window does not exist.
  Geometry GetGeometry(Window window);
  bool IsShown(Window window);
  // Mapped at any time since it was made: X keeps no record, so this is its map state now.
  bool IsMapped(Window window);
  bool Exists(Window window);
  // The class part of WM_CLASS and the WM_NAME title; empty when unset.
  std::string ClassOf(Window window);
  std::string TitleOf(Window window);
  // The top-level windows (children of the root) whose class is `window_class`.
  std::vector<Window> TopLevelsOfClass(const std::string& window_class);
  // Plays a drag source over `target` (a window taking XDND drops) at a root point, offering
  // `uri` as text/uri-list, then drops it whatever the answer. Returns the target's first answer:
  // 1 accepted, 0 refused, -1 none within the deadline.
  int DragAndDrop(Window target, int x_root, int y_root, const std::string& uri);
  // What a window manager's close button does: WM_DELETE_WINDOW to the window.
  void RequestClose(Window window);
  // The pixel at (x, y) of the window as 0xRRGGBB, what the screen shows there.
  uint32_t PixelAt(Window window, int x, int y);
  void Resize(Window window, int width, int height);
  void MoveResize(Window window, int x, int y, int width, int height);
  // Real input through the XTEST extension, at root coordinates.
  void Click(int x_root, int y_root, int button = 1, bool control = false);
  void MovePointer(int x_root, int y_root);
  // Gives `window` the input focus, as a window manager would on a click.
  void Focus(Window window);
  void TypeText(const std::string& ascii);
  // One key down and up by its keysym name ("F5", "n", "Escape"), with Control or Shift held when
  // asked.
  void PressKey(const std::string& keysym_name, bool control = false, bool shift = false);
  // Root coordinates of a point inside `window`.
  void ToRoot(Window window, int x, int y, int* x_root, int* y_root);

 private:
  Window CreateWindowAs(Window id, const std::string& title, int x, int y, int width, int height, bool map);
  void Drain();

  Display* display_;
  std::vector<XEvent> events_;
};

}  // namespace harness
