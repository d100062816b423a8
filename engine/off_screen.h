// Off-screen browsers: views in ordinary windows on the program's private Wayland display, whose
// frames go to a receiver (the host) instead of a screen and whose input the receiver puts in.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/wayland_compositor.h"

typedef struct _GtkWidget GtkWidget;

namespace engine {

using OffScreenFrame = platform::WaylandFrame;

// How an off-screen browser is made (BrowserSettings::off_screen).
struct OffScreenOptions {
  int width = 0, height = 0;  // logical pixels
  int frame_rate = 0;         // frames a second at most; 0: as fast as the receiver gives them back
  int scale = 1;              // buffer pixels per logical pixel, 1 or 2
  // The browser's frames, on the display's thread, under a lock of the display's: the receiver
  // hands the frame on and returns. It owns each frame's descriptor and gives every frame back
  // (ReleaseOffScreenFrame): until then the browser draws nothing new.
  std::function<void(int browser_id, OffScreenFrame frame)> on_frame;
  // A popup of the browser's (frame.popup) stopped showing; on the display's thread, as on_frame.
  std::function<void(int browser_id, uint32_t popup)> on_popup_gone;
  // The page wants no cursor over it (its cursors come as frames with frame.cursor set); as on_frame.
  std::function<void(int browser_id)> on_cursor_hidden;
  // Whether a text field has the keyboard and where its caret is (logical pixels of the browser),
  // on each change; on the UI thread.
  std::function<void(int browser_id, bool editing, int x, int y, int width, int height)> on_caret;
};

enum class PointerAction { kMotion = 0, kPress = 1, kRelease = 2, kScroll = 3, kWheel = 4, kLeave = 5 };

// Before the engine starts (Initialize does this when the settings ask for off-screen rendering):
// the private display listens in a folder of its own under `runtime_dir`, and is the only Wayland
// display the toolkit and the web processes know. Without an X server it is the toolkit's default
// display too.
bool StartOffScreenDisplay(const std::string& runtime_dir, std::function<void(uint64_t pool)> pool_gone,
                           std::string* error);
// UI thread, once the toolkit is up: opens the display for the off-screen windows.
bool OpenOffScreenDisplay();
// At shutdown: frames go nowhere from now on (none is on its way when this returns), and the
// display's folder goes. The display itself lives as long as the process: the toolkit ends the
// process when a display it holds goes away.
void RemoveOffScreenDisplayFolder();

// Any thread. Whether off-screen browsers can be made.
bool OffScreenAvailable();
// Any thread. A frame's receiver is done with it; a buffer not held (any more) is ignored.
void ReleaseOffScreenFrame(uint64_t buffer);

// Engine-internal, UI thread. Puts a window not yet realized on the private display.
void PlaceOnOffScreenDisplay(GtkWidget* window);
// A realized window's frames go to `options.on_frame` as the browser's; its surface, or 0 when the
// window is not on the private display.
uint32_t RouteOffScreenFrames(GtkWidget* window, int browser_id, const OffScreenOptions& options);
// The surface's frames go nowhere from now on (its window is about to go).
void StopOffScreenFrames(uint32_t surface);
// The window gets (or loses) the keyboard, as a desktop's active window.
void FocusOffScreenWindow(uint32_t surface, bool focused);

}  // namespace engine
