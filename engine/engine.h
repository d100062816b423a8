// The engine as the browser program sees it: settings, the application callbacks, start-up and
// shutdown, and tasks on the engine's UI thread. No WebKit type appears here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace client {
class CommandLine;
}

namespace engine {

struct OffScreenOptions;

struct Settings {
  // 1: web processes never go into a sandbox; 0: they do wherever bubblewrap works.
  int no_sandbox = 0;
  int multi_threaded_message_loop = 0;
  std::string cache_path;
  int windowless_rendering_enabled = 0;
  // Off-screen browsers' pools that no frame is held of any more and that their windows let go of
  // (their receivers may unmap them); on the display's thread.
  std::function<void(uint64_t pool)> off_screen_pool_gone;
  uint32_t background_color = 0;  // ARGB
  // Cameras and microphones that show test patterns, for machines without any (tests, demos).
  int fake_media_devices = 0;
};

struct BrowserSettings {
  // Unset means the engine's default.
  std::optional<int> windowless_frame_rate;
  // Whose registered (scheme, domain) pairs apply to the browser's requests; 0: nobody's.
  int scheme_owner = 0;
  // The host's answer to a page's new window (a decision's id): the browser is that window, its
  // page opened by the asking page.
  uint64_t opener_request = 0;
  // Set: the browser is off-screen (off_screen.h), in no window of the host's.
  std::shared_ptr<const OffScreenOptions> off_screen;
};

// Callbacks the engine makes into the application object.
class App {
 public:
  virtual ~App() = default;
  // `process_type` is empty in the browser process. The command line is the engine's own copy.
  virtual void OnBeforeCommandLineProcessing(const std::string& /*process_type*/,
                                             client::CommandLine& /*command_line*/) {}
  virtual void OnContextInitialized() {}
};

// Sub-process entry: -1 for the browser process, otherwise the sub-process's exit code.
int ExecuteProcess(const client::CommandLine& command_line, App* app);

// Brings GTK and WebKit up (on a UI thread of their own when the settings ask for the
// multi-threaded loop) and creates the process's web context. False when no display can be
// opened or the context cannot be made.
bool Initialize(const Settings& settings, App* app);
void Shutdown();
// Has a web process started and idle for the next browser, in the background; any thread. Called
// once the program can be reached, so that start-up never waits for it.
void PrepareWebProcess();

// The engine's command line after the application edited it.
const client::CommandLine& EngineCommandLine();

bool CurrentlyOnUIThread();
// On the UI thread, while a page's message that came over its web process's direct channel is
// being handled: reads nothing more from that channel (whichever pages share it) until the hold
// is released; the web process's writes wait meanwhile. Returns the channel to release, or 0 when
// the message did not come over one (or on another thread).
uint64_t HoldDeliveringChannel();
// UI thread: releases one hold; reading resumes when none is left. A channel gone is ignored.
void ReleaseChannel(uint64_t channel_id);
// The press-to-drag of `toplevel` from a press at the root position given: on the engine's UI
// thread, which answers the press on the connection that holds the press's grab.
void StartWindowMove(unsigned long toplevel, int x_root, int y_root);
void PostUITask(std::function<void()> task);
// At once when on the UI thread, posted otherwise.
void RunOnUIThread(std::function<void()> task);

}  // namespace engine
