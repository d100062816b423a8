#include "browser/prompt_handler.h"

#include <cstdlib>

#include "browser/main_context.h"
#include "browser/main_message_loop.h"
#include "browser/root_window_manager.h"

namespace cus_runner {

bool PromptHandler::OnQuery(client::RouterBrowserRef browser, int64_t, int64_t, const std::string& request, bool,
                            std::shared_ptr<client::CefMessageRouterBrowserSide::Callback> callback) {
  static const std::string kPrefix = "Prompt.";
  if (request.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  std::string rest = request.substr(kPrefix.size());
  size_t colon = rest.find(':');
  if (colon == std::string::npos) return false;
  std::string type = rest.substr(0, colon);
  std::string value = rest.substr(colon + 1);
  if (value != "null") {
    if (type == "DSF") {
      float scale = static_cast<float>(std::strtod(value.c_str(), nullptr));
      int browser_id = browser->GetIdentifier();
      client::RunOnMainThread([browser_id, scale] {
        client::MainContext* context = client::MainContext::Get();
        client::RootWindowManager* manager = context ? context->GetRootWindowManager() : nullptr;
        if (manager) manager->SetDeviceScaleFactorForBrowser(browser_id, scale);
      });
    }
    // "FPS" sets the frame rate of off-screen rendering, which windowed browsers do not use.
  }
  callback->Success("");
  return true;
}

}  // namespace cus_runner
