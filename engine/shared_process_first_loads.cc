#include "engine/shared_process_first_loads.h"

#include <glib.h>

#include <memory>
#include <vector>

#include "common/logging.h"
#include "engine/browser_impl.h"
#include "engine/engine.h"
#include "engine/live_browsers.h"
#include "engine/web_process_watch.h"

namespace engine {
namespace {

// A navigation that has not begun by then is taken never to: the held load goes all the same.
constexpr guint kHoldSeconds = 10;

bool SiblingUndecided(Browser* browser) {
  const int group = browser->impl()->process_group;
  for (const auto& [id, other] : LiveBrowsers()) {
    if (other.get() != browser && other->impl()->view && other->impl()->process_group == group &&
        other->impl()->first_navigation_undecided) {
      return true;
    }
  }
  return false;
}

void Release(const BrowserRef& browser) {
  Browser::Impl* impl = browser->impl();
  if (!impl->first_load_waits_for_shared_process) return;
  impl->first_load_waits_for_shared_process = false;
  if (!impl->view || impl->startup_url.empty()) return;
  impl->first_navigation_undecided = true;
  BeginHostLoad(impl, impl->startup_url);
}

gboolean OnHoldOver(gpointer data) {
  if (BrowserRef browser = static_cast<std::weak_ptr<Browser>*>(data)->lock()) {
    if (browser->impl()->first_load_waits_for_shared_process) {
      TRELL_LOG(Warning) << "browser " << browser->GetIdentifier()
                         << ": the first page of its web process did not begin; its own begins all the same";
      Release(browser);
    }
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

bool HoldFirstLoadForSharedProcess(Browser* browser) {
  Browser::Impl* impl = browser->impl();
  if (!SiblingUndecided(browser)) {
    impl->first_navigation_undecided = true;
    return false;
  }
  if (TraceWebProcesses()) {
    TRELL_LOG(Info) << "browser " << browser->GetIdentifier() << "'s first page waits for another in its web process";
  }
  impl->first_load_waits_for_shared_process = true;
  g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, kHoldSeconds, OnHoldOver, new std::weak_ptr<Browser>(Ref(browser)),
                             [](gpointer data) { delete static_cast<std::weak_ptr<Browser>*>(data); });
  return true;
}

void FirstNavigationSettled(Browser* browser, bool began) {
  Browser::Impl* impl = browser->impl();
  if (!impl->first_navigation_undecided) return;
  impl->first_navigation_undecided = false;
  // Begun, the web process may act for the site: every page held for it may go at once. Else the
  // next goes alone, as the first did.
  std::vector<BrowserRef> held;
  for (const auto& [id, other] : LiveBrowsers()) {
    if (other.get() != browser && other->impl()->process_group == impl->process_group &&
        other->impl()->first_load_waits_for_shared_process) {
      held.push_back(other);
      if (!began) break;
    }
  }
  // Never from inside the signal that settled it.
  for (BrowserRef& other : held) PostUITask([other] { Release(other); });
}

}  // namespace engine
