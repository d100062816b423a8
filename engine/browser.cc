// What a browser keeps for any thread to read. What a browser does is in the files named for it:
// browser_lifetime.cc, browser_commands.cc, and one file for each of its concepts.
#include "engine/browser.h"

namespace engine {

std::string Browser::GetURL() const {
  std::lock_guard<std::mutex> lock(url_lock_);
  return url_;
}

void Browser::SetCachedUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(url_lock_);
  url_ = url;
}

std::string Browser::GetCommittedURL() const {
  std::lock_guard<std::mutex> lock(url_lock_);
  return committed_url_;
}

void Browser::SetCommittedUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(url_lock_);
  committed_url_ = url;
}

void Browser::SetNavigationState(bool can_go_back, bool can_go_forward) {
  can_go_back_.store(can_go_back);
  can_go_forward_.store(can_go_forward);
}

}  // namespace engine
