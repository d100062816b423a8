/*
 * Parses a page's query on the calling thread and posts the change to the main thread, where the
 * window manager is looked up. Queries without the prefix or a colon are declined with false and
 * their callback is left alone. The others are answered at once, without waiting for the posted
 * change.
 */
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
  // The first colon splits, so a value may hold more of them: "Prompt.DSF:1.5" gives type "DSF"
  // and value "1.5".
  size_t colon = rest.find(':');
  if (colon == std::string::npos) return false;
  std::string type = rest.substr(0, colon);
  std::string value = rest.substr(colon + 1);
  // A "null" value changes nothing but still succeeds, as does an unknown type.
  if (value != "null") {
    if (type == "DSF") {
      float scale = static_cast<float>(std::strtod(value.c_str(), nullptr));
      int browser_id = browser->GetIdentifier();
      // Only the identifier travels with the task; the context or manager may be gone when it
      // runs, and the change is then dropped.
      client::RunOnMainThread([browser_id, scale] {
        client::MainContext* context = client::MainContext::Get();
        client::RootWindowManager* manager = context ? context->GetRootWindowManager() : nullptr;
        if (manager) manager->SetDeviceScaleFactorForBrowser(browser_id, scale);
      });
    }
    // The frame rate of off-screen rendering; windowed browsers have none.
    if (type == "FPS") {
      // Text that is not a number gives 0, which the manager takes as the default rate.
      const int fps = std::atoi(value.c_str());
      int browser_id = browser->GetIdentifier();
      client::RunOnMainThread([browser_id, fps] {
        client::MainContext* context = client::MainContext::Get();
        client::RootWindowManager* manager = context ? context->GetRootWindowManager() : nullptr;
        if (manager) manager->SetFrameRateForBrowser(browser_id, fps);
      });
    }
  }
  callback->Success("");
  return true;
}

}  // namespace cus_runner
