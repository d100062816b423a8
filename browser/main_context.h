#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/engine.h"

namespace client {

class HeldFrame;
class RootWindowManager;

// The browser process's owner of process-wide state. Constructing the implementation makes it
// the process-wide context.
class MainContext {
 public:
  static MainContext* Get();

  virtual std::string ConsoleLogPath() = 0;
  virtual std::string DownloadDirectory(const std::string& file_name) = 0;
  virtual std::string WorkingDirectory() = 0;
  virtual uint32_t BackgroundColor() = 0;
  virtual void FillEngineSettings(engine::Settings* settings) = 0;
  virtual void FillBrowserSettings(engine::BrowserSettings* settings) = 0;
  virtual RootWindowManager* GetRootWindowManager() = 0;
  // Off-screen browsers' frames (off_screen_frames.h), main thread. Before a host's first one:
  // false when its frames could not reach it.
  virtual bool PrepareOffScreenHost(int /*connection_id*/) { return false; }
  virtual void OnOffScreenFrame(int /*connection_id*/, int /*window_id*/, int /*browser_id*/,
                                std::shared_ptr<HeldFrame> /*frame*/) {}
  virtual void OnOffScreenPopupGone(int /*connection_id*/, int /*window_id*/, int /*browser_id*/, uint32_t /*popup*/) {}
  virtual void OnOffScreenCursorHidden(int /*connection_id*/, int /*window_id*/, int /*browser_id*/) {}
  virtual void OnOffScreenCaret(int /*connection_id*/, int /*window_id*/, int /*browser_id*/, bool /*editing*/,
                                int /*x*/, int /*y*/, int /*width*/, int /*height*/) {}
  virtual ~MainContext();

 protected:
  MainContext();
};

}  // namespace client
