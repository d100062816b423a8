#pragma once

#include "browser/message_router_browser_side.h"

namespace cus_runner {

// Answers the pages' "Prompt.<type>:<value>" queries: "FPS" sets the frame rate, "DSF" the
// window's scale factor; both succeed with an empty answer.
class PromptHandler : public client::CefMessageRouterBrowserSide::Handler {
 public:
  bool OnQuery(client::RouterBrowserRef browser, int64_t frame_id, int64_t query_id, const std::string& request,
               bool persistent, std::shared_ptr<client::CefMessageRouterBrowserSide::Callback> callback) override;
};

}  // namespace cus_runner
