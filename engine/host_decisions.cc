/*
 * Keeps the questions put to a browser's host in one map, by id, until each is settled. AskHost
 * stores the entry, starts its timer and tells the client; an answer, the timeout, the loss of the
 * host and the browser's close all end in Decide, which removes the entry and runs its action. The
 * map has no lock, so it is touched on the UI thread only, and the calls open to other threads go
 * there by task. An id no longer in the map is ignored, so the first outcome wins.
 */
#include "engine/host_decisions.h"

#include <webkit2/webkit2.h>

#include <map>
#include <vector>

#include "common/origin.h"
#include "engine/browser_impl.h"
#include "engine/engine.h"

namespace engine {
namespace {

struct Pending {
  std::weak_ptr<Browser> browser;
  int owner = 0;
  GObject* held = nullptr;
  guint timer = 0;
  std::function<void(DecisionAnswer, const std::string&)> act;
};

// UI thread only.
std::map<uint64_t, Pending>& Open() {
  static std::map<uint64_t, Pending> open;
  return open;
}

// Takes the decision out before acting: what `act` does may ask or close again.
void Decide(uint64_t id, DecisionAnswer answer, const std::string& path) {
  auto it = Open().find(id);
  if (it == Open().end()) return;
  Pending pending = std::move(it->second);
  Open().erase(it);
  if (pending.timer) g_source_remove(pending.timer);
  pending.act(answer, path);
  // Released only after the action has run, which may still need the object.
  if (pending.held) g_object_unref(pending.held);
}

gboolean OnTimeout(gpointer data) {
  auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data));
  // This source ends by the return value below; with the timer zeroed, Decide does not remove it a
  // second time.
  if (auto it = Open().find(id); it != Open().end()) it->second.timer = 0;
  Decide(id, DecisionAnswer::kDefault, "");
  return G_SOURCE_REMOVE;
}

template <typename Match>
void DecideAll(Match match, DecisionAnswer answer) {
  // Ids are gathered first because Decide erases from the map and the action may add to it, which
  // could upset a running loop. An id settled meanwhile is skipped by Decide.
  std::vector<uint64_t> ids;
  for (const auto& [id, pending] : Open()) {
    if (match(pending)) ids.push_back(id);
  }
  for (uint64_t id : ids) Decide(id, answer, "");
}

NavigationCause CauseOf(WebKitNavigationAction* action) {
  // Tested before the type, so a link click that was redirected counts as kRedirect, not kLink.
  if (webkit_navigation_action_is_redirect(action)) return NavigationCause::kRedirect;
  switch (webkit_navigation_action_get_navigation_type(action)) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED: return NavigationCause::kLink;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED: return NavigationCause::kForm;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD: return NavigationCause::kBackForward;
    case WEBKIT_NAVIGATION_TYPE_RELOAD: return NavigationCause::kReload;
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED: return NavigationCause::kFormResubmit;
    default: return NavigationCause::kScript;
  }
}

}  // namespace

std::string RequestUri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

DecisionRequest NavigationRequest(Browser* browser, DecisionKind kind, WebKitNavigationAction* action) {
  DecisionRequest request;
  request.kind = kind;
  request.cause = CauseOf(action);
  request.gesture = webkit_navigation_action_is_user_gesture(action);
  request.url = RequestUri(action);
  // The origin is that of the page now committed, the one asking, not of the address it wants.
  request.origin = client::OriginOf(browser->GetCommittedURL());
  return request;
}

void AnswerDecision(int owner, uint64_t id, DecisionAnswer answer, const std::string& path) {
  // Always later, never inside the asking: an answer made at once (an unsent request's) must find
  // the asker's own bookkeeping done.
  PostUITask([owner, id, answer, path] {
    auto it = Open().find(id);
    // Checked when the task runs, as the decision may have been settled since it was posted.
    if (it == Open().end() || it->second.owner != owner) return;
    Decide(id, answer, path);
  });
}

void ForgetDecisionsOf(int owner) {
  RunOnUIThread([owner] {
    DecideAll([owner](const Pending& pending) { return pending.owner == owner; }, DecisionAnswer::kDefault);
  });
}

bool HostDecides(Browser* browser, DecisionKind kind) {
  return browser->impl()->view && (browser->impl()->host_decisions & DecisionBit(kind)) != 0;
}

uint64_t AskHost(Browser* browser, DecisionRequest request, GObject* held,
                 std::function<void(DecisionAnswer answer, const std::string& path)> act) {
  static uint64_t next_id = 0;
  // The wire carries 32 bits of it; 0 is no request.
  if (static_cast<uint32_t>(++next_id) == 0) ++next_id;
  uint64_t id = next_id;
  Pending& pending = Open()[id];
  pending.browser = Ref(browser);
  pending.owner = browser->impl()->scheme_owner;
  pending.held = held ? G_OBJECT(g_object_ref(held)) : nullptr;
  pending.act = std::move(act);
  pending.timer = g_timeout_add(static_cast<guint>(browser->impl()->decision_timeout_ms), OnTimeout,
                                reinterpret_cast<gpointer>(static_cast<uintptr_t>(id)));
  request.id = id;
  // Told last, with the entry complete: DecideNow may settle it from inside this call.
  browser->client()->OnDecisionRequested(Ref(browser), request);
  return id;
}

// Unlike AnswerDecision, runs the action before returning.
void DecideNow(int owner, uint64_t id, DecisionAnswer answer) {
  auto it = Open().find(id);
  if (it == Open().end() || it->second.owner != owner) return;
  Decide(id, answer, "");
}

void RefuseDecisionsOf(Browser* browser) {
  DecideAll(
      [browser](const Pending& pending) {
        BrowserRef owner = pending.browser.lock();
        // An entry whose browser no longer exists is refused as well.
        return !owner || owner.get() == browser;
      },
      DecisionAnswer::kRefuse);
}

void Browser::SetDecisions(uint32_t kinds, int timeout_ms) {
  BrowserRef self = shared_from_this();
  RunOnUIThread([self, kinds, timeout_ms] {
    Impl* impl = self->impl();
    impl->host_decisions = kinds;
    // Zero or less means ten seconds. Timers already running keep their old length.
    impl->decision_timeout_ms = timeout_ms > 0 ? timeout_ms : 10000;
    // Pages ask for the camera and the microphone only where they can: a host that decides
    // permissions may grant them.
    if (impl->view && (kinds & DecisionBit(DecisionKind::kPermission))) {
      webkit_settings_set_enable_media_stream(webkit_web_view_get_settings(impl->view), TRUE);
    }
  });
}

}  // namespace engine
