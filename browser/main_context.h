#pragma once

#include <cstdint>
#include <string>

#include "engine/engine.h"

namespace client {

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
  virtual ~MainContext();

 protected:
  MainContext();
};

}  // namespace client
