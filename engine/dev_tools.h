// Developer tools: a browser's inspector in a top-level window of the program's own, and the hidden
// window that holds views the engine makes itself until their own window exists.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace engine {

// What a developer-tools window looks like.
struct DevToolsWindowSettings {
  std::string title;
  // The class part of the window's X class hint.
  std::string window_class;
  uint32_t background_color = 0xFFFFFFFF;  // ARGB; alpha is ignored
};

// Reports about one developer-tools window, on the engine's UI thread.
class DevToolsClient {
 public:
  virtual ~DevToolsClient() = default;
  // The window is on the screen with the inspector in it.
  virtual void OnDevToolsWindowCreated(unsigned long window) = 0;
  // The user closed the window; it is gone, and the inspector with it.
  virtual void OnDevToolsWindowClosed() = 0;
};

// Destroys a developer-tools window made for a client (closing its inspector), without telling
// the client. Any thread.
void CloseDevToolsWindow(unsigned long window);

// The hidden window. One at a time; made and destroyed from any thread, the work being done on
// the UI thread. It is never mapped.
class TempWindow {
 public:
  TempWindow();
  ~TempWindow();
  TempWindow(const TempWindow&) = delete;
  TempWindow& operator=(const TempWindow&) = delete;

  // Engine-internal, UI thread: the current one's window widget (a GtkWindow), or null.
  static void* CurrentWidget();
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace engine
