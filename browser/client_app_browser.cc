#include "browser/client_app_browser.h"

#include "browser/request_dump_resource_provider.h"
#include "common/command_line.h"

namespace client {

void ClientAppBrowser::OnBeforeCommandLineProcessing(const std::string& process_type, CommandLine& command_line) {
  static const char* const kForcedSwitches[] = {
      "--process-per-site", "--multi-threaded-message-loop", "--disable-web-security", "--disable-plugins",
      "--disable-gpu",      "--disable-gpu-program-cache",   "--enable-file-cookies",
  };
  for (const char* name : kForcedSwitches) command_line.AppendSwitch(name);

  if (process_type.empty() && command_line.HasSwitch("off-screen-rendering-enabled")) {
    if (!command_line.HasSwitch("disable-extensions") && !command_line.HasSwitch("disable-pdf-extension")) {
      command_line.AppendSwitch("disable-surfaces");
    }
    if (!command_line.HasSwitch("enable-gpu")) {
      command_line.AppendSwitch("disable-gpu");
      command_line.AppendSwitch("disable-gpu-compositing");
    }
    command_line.AppendSwitch("enable-begin-frame-scheduling");
  }
}

void ClientAppBrowser::OnContextInitialized() {
  // The cookie-enabled custom scheme list is empty and no browser delegates exist. The test
  // origin's pages come from one resource manager for the whole process, as the engine hands them
  // over from whichever view asked.
  InstallTestOriginResources();
}

}  // namespace client
