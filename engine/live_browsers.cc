/*
 * Holds a strong reference to each live browser in one map, and answers lookups by walking through
 * it.
 */
#include "engine/live_browsers.h"

#include <set>

#include "engine/browser_impl.h"
#include "engine/views.h"

namespace engine {

std::map<int, BrowserRef>& LiveBrowsers() {
  static std::map<int, BrowserRef> live;
  return live;
}

size_t LiveWebProcesses() {
  std::set<int> processes;
  for (const auto& [id, browser] : LiveBrowsers()) {
    // A process id of 0 is not counted, and browsers sharing a process count once.
    if (browser->impl()->view && browser->impl()->web_process) processes.insert(browser->impl()->web_process);
  }
  return processes.size();
}

BrowserRef BrowserForView(WebKitWebView* view) {
  for (const auto& [id, browser] : LiveBrowsers()) {
    if (browser->impl()->view == view) return browser;
  }
  return nullptr;
}

}  // namespace engine
