/*
 * Signals from a browser's view become calls on the browser's client here. Changes of loading and
 * of the back-forward list meet in one function, which reads three values afresh and reports them
 * together when one differs from the last report. Address, title and focus changes are passed on
 * as they come, a null address or title as an empty string.
 */
#include "engine/page_state.h"

#include "engine/browser_impl.h"

namespace engine {
namespace {

void UpdateLoadingState(Browser* browser) {
  Browser::Impl* impl = browser->impl();
  if (!impl->view) return;
  bool loading = webkit_web_view_is_loading(impl->view);
  bool back = webkit_web_view_can_go_back(impl->view);
  bool forward = webkit_web_view_can_go_forward(impl->view);
  browser->SetNavigationState(back, forward);
  // Until state_known is set, a call reports whatever it read. Afterwards a load that ends is
  // told, as loading goes from true to false, while a list change that leaves the three values as
  // they were stays silent.
  if (impl->state_known && loading == impl->is_loading && back == impl->can_go_back && forward == impl->can_go_forward) {
    return;
  }
  // Stored before the client hears of it, so a signal raised inside its callback compares with the
  // new values and does not report them twice.
  impl->state_known = true;
  impl->is_loading = loading;
  impl->can_go_back = back;
  impl->can_go_forward = forward;
  browser->client()->OnLoadingStateChange(Ref(browser), loading, back, forward);
}

void OnUriChanged(WebKitWebView* view, GParamSpec*, Browser* browser) {
  const char* uri = webkit_web_view_get_uri(view);
  // Another page: a find of the same text starts again from its top.
  browser->impl()->find_text.clear();
  browser->SetCachedUrl(uri ? uri : "");
  browser->client()->OnAddressChange(Ref(browser), uri ? uri : "");
}

void OnTitleChanged(WebKitWebView* view, GParamSpec*, Browser* browser) {
  const char* title = webkit_web_view_get_title(view);
  browser->client()->OnTitleChange(Ref(browser), title ? title : "");
}

void OnIsLoadingChanged(WebKitWebView*, GParamSpec*, Browser* browser) { UpdateLoadingState(browser); }

void OnBackForwardListChanged(WebKitBackForwardList*, WebKitBackForwardListItem*, gpointer, Browser* browser) {
  UpdateLoadingState(browser);
}

// FALSE here and below lets GTK carry on with its own focus handling.
gboolean OnFocusIn(GtkWidget*, GdkEvent*, Browser* browser) {
  browser->client()->OnFocusChanged(Ref(browser), true);
  return FALSE;
}

gboolean OnFocusOut(GtkWidget*, GdkEvent*, Browser* browser) {
  browser->client()->OnFocusChanged(Ref(browser), false);
  return FALSE;
}

}  // namespace

void ConnectPageState(Browser* browser, WebKitWebView* view, SignalConnections& into) {
  // The handlers get the browser as a plain pointer, so the connections put in `into` must end
  // before the browser does.
  into.emplace_back(view, "notify::uri", G_CALLBACK(OnUriChanged), browser);
  into.emplace_back(view, "notify::title", G_CALLBACK(OnTitleChanged), browser);
  into.emplace_back(view, "notify::is-loading", G_CALLBACK(OnIsLoadingChanged), browser);
  into.emplace_back(view, "focus-in-event", G_CALLBACK(OnFocusIn), browser);
  into.emplace_back(view, "focus-out-event", G_CALLBACK(OnFocusOut), browser);
  into.emplace_back(webkit_web_view_get_back_forward_list(view), "changed", G_CALLBACK(OnBackForwardListChanged),
                    browser);
}

}  // namespace engine
