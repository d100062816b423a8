#include "engine/popups.h"

#include <map>
#include <string>

#include "common/request_rewrite.h"
#include "engine/browser_impl.h"
#include "engine/host_decisions.h"
#include "engine/web_context.h"

namespace engine {
namespace {

struct Parked {
  WebKitWebView* view = nullptr;
  WebKitPolicyDecision* first_load = nullptr;  // held until the decision
  int process_group = 0;
  int owner = 0;
  bool adopted = false;
};

// By decision id. UI thread only.
std::map<uint64_t, Parked>& ParkedPopups() {
  static std::map<uint64_t, Parked> parked;
  return parked;
}

gboolean OnParkedPolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer id) {
  auto it = ParkedPopups().find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(id)));
  if (it == ParkedPopups().end() || type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  // Nothing of the popup loads before the host has decided; a second one replaces the first.
  if (it->second.first_load) webkit_policy_decision_ignore(it->second.first_load);
  g_clear_object(&it->second.first_load);
  it->second.first_load = WEBKIT_POLICY_DECISION(g_object_ref(decision));
  return TRUE;
}

// What the held load would open: the page may have sent its popup elsewhere meanwhile.
std::string HeldUri(WebKitPolicyDecision* decision) {
  if (!decision || !WEBKIT_IS_NAVIGATION_POLICY_DECISION(decision)) return "";
  return RequestUri(
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
}

// `opener_url`: when the load goes on, a page's rules apply to it (no local files).
void Unpark(uint64_t id, bool load, const std::string& opener_url = "") {
  auto it = ParkedPopups().find(id);
  if (it == ParkedPopups().end()) return;
  Parked parked = it->second;
  ParkedPopups().erase(it);
  g_signal_handlers_disconnect_by_func(parked.view, reinterpret_cast<gpointer>(OnParkedPolicy),
                                       reinterpret_cast<gpointer>(static_cast<uintptr_t>(id)));
  if (parked.first_load) {
    if (load && !client::RefusesFileRequest(HeldUri(parked.first_load), opener_url, "", false)) {
      webkit_policy_decision_use(parked.first_load);
    } else {
      webkit_policy_decision_ignore(parked.first_load);
    }
    g_object_unref(parked.first_load);
  }
  if (!parked.adopted) gtk_widget_destroy(GTK_WIDGET(parked.view));
  g_object_unref(parked.view);
}


}  // namespace

WebKitWebView* ParkPopup(Browser* opener, WebKitNavigationAction* action) {
  Browser::Impl* impl = opener->impl();
  WebKitSettings* settings = NewViewSettings();
  auto* view = WEBKIT_WEB_VIEW(
      g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", impl->view, "settings", settings, nullptr)));
  g_object_unref(settings);
  DecisionRequest request = NavigationRequest(opener, DecisionKind::kNewWindow, action);
  BrowserRef self = Ref(opener);
  std::string url = request.url;
  // The id is known only once asked; the parking is filled in before anything can answer.
  auto id_box = std::make_shared<uint64_t>(0);
  uint64_t id = AskHost(opener, request, nullptr, [self, url, id_box](DecisionAnswer answer, const std::string&) {
    uint64_t id = *id_box;
    if (answer == DecisionAnswer::kHostWindow) {
      // A page may not open a local file in its popup any more than in its own view.
      Unpark(id, true, self->GetCommittedURL());
      return;
    }
    Unpark(id, false);
    if (answer == DecisionAnswer::kOpenHere && self->impl()->view && !url.empty()) {
      // As the page's own navigation: the rules for where a page may go still hold.
      webkit_web_view_load_uri(self->impl()->view, url.c_str());
    } else if (answer != DecisionAnswer::kOpenHere && self->impl()->view) {
      self->client()->OnBeforePopup(self, url);
    }
  });
  *id_box = id;
  Parked& parked = ParkedPopups()[id];
  parked.view = view;
  parked.process_group = impl->process_group;
  parked.owner = impl->scheme_owner;
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnParkedPolicy), reinterpret_cast<gpointer>(static_cast<uintptr_t>(id)));
  return view;
}

WebKitWebView* TakeParkedPopup(uint64_t id, int owner, int* process_group) {
  auto it = ParkedPopups().find(id);
  if (it == ParkedPopups().end() || it->second.owner != owner || it->second.adopted) return nullptr;
  it->second.adopted = true;
  *process_group = it->second.process_group;
  return WEBKIT_WEB_VIEW(g_object_ref(it->second.view));
}

void PopupAdopted(uint64_t id, int owner, bool made) {
  auto it = ParkedPopups().find(id);
  if (it == ParkedPopups().end() || it->second.owner != owner) return;
  if (!made) it->second.adopted = false;
  DecideNow(owner, id, made ? DecisionAnswer::kHostWindow : DecisionAnswer::kRefuse);
}

}  // namespace engine
