#include "engine/shared_process_loads.h"

#include <glib.h>

#include <memory>
#include <vector>

#include "common/logging.h"
#include "engine/browser_impl.h"
#include "engine/engine.h"
#include "engine/live_browsers.h"
#include "engine/process_site.h"
#include "engine/web_process_watch.h"

namespace engine {
namespace {

// A load of the host's that WebKit has not begun by then is taken never to: loads held for it go.
constexpr guint kHoldSeconds = 10;

struct HoldTimer {
  std::weak_ptr<Browser> browser;
  unsigned serial;
};

bool InGroup(const BrowserRef& other, const Browser* browser, int group) {
  return other.get() != browser && other->impl()->view && other->impl()->process_group == group;
}

bool LoadPendingBeside(const Browser* browser, int group) {
  for (const auto& [id, other] : LiveBrowsers()) {
    if (InGroup(other, browser, group) && other->impl()->host_load_pending) return true;
  }
  return false;
}

void Begin(Browser::Impl* impl, const std::string& url) {
  impl->host_load_pending = true;
  BeginHostLoad(impl, url);
}

void BeginHeld(const BrowserRef& browser) {
  Browser::Impl* impl = browser->impl();
  std::string url = std::move(impl->held_load);
  impl->held_load.clear();
  Begin(impl, url);
}

// Picked when it runs, not when a load settled: a load asked for in between may be on its way.
void ReleaseHeld(int group, const std::string& site) {
  if (LoadPendingBeside(nullptr, group)) return;
  std::vector<BrowserRef> held;
  for (const auto& [id, other] : LiveBrowsers()) {
    if (InGroup(other, nullptr, group) && !other->impl()->held_load.empty()) held.push_back(other);
  }
  bool released = false;
  for (const BrowserRef& browser : held) {
    if (site.empty() || SiteOf(browser->impl()->held_load) != site) continue;
    BeginHeld(browser);
    released = true;
  }
  if (!released && !held.empty()) BeginHeld(held.front());
}

gboolean OnHoldOver(gpointer data) {
  auto* timer = static_cast<HoldTimer*>(data);
  BrowserRef browser = timer->browser.lock();
  if (!browser || !browser->impl()->view || browser->impl()->held_load.empty() ||
      browser->impl()->hold_serial != timer->serial) {
    return G_SOURCE_REMOVE;
  }
  const int group = browser->impl()->process_group;
  for (const auto& [id, other] : LiveBrowsers()) {
    if (!InGroup(other, browser.get(), group) || !other->impl()->host_load_pending) continue;
    TRELL_LOG(Warning) << "browser " << id << ": the host's load did not begin in " << kHoldSeconds
                       << " s; the loads held for it in its web process go all the same";
    other->impl()->host_load_pending = false;
  }
  BeginHeld(browser);
  return G_SOURCE_REMOVE;
}

void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, Browser* browser) {
  HostLoadSettled(browser, false);
}

}  // namespace

void ConnectSharedProcessLoads(Browser* browser, WebKitWebView* view, SignalConnections& into) {
  into.emplace_back(view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), browser);
}

void RequestHostLoad(Browser* browser, const std::string& url) {
  Browser::Impl* impl = browser->impl();
  if (!LoadPendingBeside(browser, impl->process_group)) {
    impl->held_load.clear();
    Begin(impl, url);
    return;
  }
  if (impl->held_load.empty()) {
    if (TraceWebProcesses()) {
      TRELL_LOG(Info) << "browser " << browser->GetIdentifier() << "'s load waits for another in its web process";
    }
    g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, kHoldSeconds, OnHoldOver,
                               new HoldTimer{Ref(browser), ++impl->hold_serial},
                               [](gpointer data) { delete static_cast<HoldTimer*>(data); });
  }
  impl->held_load = url;
}

void HostLoadSettled(Browser* browser, bool began) {
  Browser::Impl* impl = browser->impl();
  if (!impl->host_load_pending) return;
  impl->host_load_pending = false;
  // Begun, the web process may act for the site: every load held for that site may go at once.
  // Else the next goes alone, as this one did.
  std::string site;
  if (began && impl->view) {
    const char* uri = webkit_web_view_get_uri(impl->view);
    site = SiteOf(uri ? uri : "");
  }
  // Never from inside the signal that settled it.
  PostUITask([group = impl->process_group, site] { ReleaseHeld(group, site); });
}

void DropHeldLoad(Browser* browser) {
  browser->impl()->held_load.clear();
  HostLoadSettled(browser, false);
}

}  // namespace engine
