#include "engine/navigation_policy.h"

#include <string>

#include "common/request_rewrite.h"
#include "engine/browser_impl.h"
#include "engine/host_decisions.h"
#include "engine/popups.h"

namespace engine {
namespace {

// No window is ever made for a page unasked; the host hears of the request instead (108).
void RefusePopup(Browser* browser, WebKitPolicyDecision* decision, const std::string& url) {
  browser->client()->OnBeforePopup(Ref(browser), url);
  webkit_policy_decision_ignore(decision);
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        Browser* browser) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    if (!HostDecides(browser, DecisionKind::kNewWindow)) {
      RefusePopup(browser, decision, RequestUri(action));
      return TRUE;
    }
    // The host is asked when the engine wants the window ("create"), as for window.open.
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    // A middle click or Ctrl+click asks for a new tab, which this program does not have.
    if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        (webkit_navigation_action_get_mouse_button(action) == 2 ||
         (webkit_navigation_action_get_modifiers(action) & GDK_CONTROL_MASK))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // Addresses for other programs leave only for a person's click or the host's own load.
    Browser::Impl* impl = browser->impl();
    const std::string decided = RequestUri(action);
    bool host_asked = !impl->host_navigation.empty() && impl->host_navigation == decided;
    if (host_asked) {
      impl->host_load = decided;
      impl->host_navigation.clear();
    }
    if (host_asked || webkit_navigation_action_is_user_gesture(action)) {
      constexpr size_t kIntendedKept = 16;
      impl->intended_navigations.push_back(decided);
      if (impl->intended_navigations.size() > kIntendedKept) impl->intended_navigations.pop_front();
    }
    // A page may not take itself (or a frame of it) to a local file; the host's own loads may. The
    // page that decides is the one committed: the view's address is the host's new one from the
    // moment it asked, while the old page still runs.
    if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_BACK_FORWARD &&
        client::RefusesFileRequest(decided, browser->GetCommittedURL(), impl->host_load,
                                   webkit_navigation_action_is_redirect(action))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // The host's own loads are its decision already.
    if (host_asked || !HostDecides(browser, DecisionKind::kNavigation)) return FALSE;
    AskHost(browser, NavigationRequest(browser, DecisionKind::kNavigation, action), G_OBJECT(decision),
            [decision](DecisionAnswer answer, const std::string&) {
              if (answer == DecisionAnswer::kRefuse) {
                webkit_policy_decision_ignore(decision);
              } else {
                webkit_policy_decision_use(decision);
              }
            });
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      // Not something a view can show: it is saved instead, and the navigation ends as an
      // aborted load.
      webkit_policy_decision_download(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, Browser* browser) {
  if (HostDecides(browser, DecisionKind::kNewWindow)) return GTK_WIDGET(ParkPopup(browser, action));
  browser->client()->OnBeforePopup(Ref(browser), RequestUri(action));
  return nullptr;
}

}  // namespace

void ConnectNavigationPolicy(Browser* browser, WebKitWebView* view, SignalConnections& into) {
  into.emplace_back(view, "decide-policy", G_CALLBACK(OnDecidePolicy), browser);
  into.emplace_back(view, "create", G_CALLBACK(OnCreate), browser);
}

}  // namespace engine
