// The keyboard focus placed at either end of the page, as a toolkit window gives it to a widget that
// Tab reaches from outside. (Tab past the page's ends is seen in the page itself: the renderer's
// focus reporter.)
#include "engine/browser_impl.h"
#include "engine/engine.h"
#include "engine/x_display.h"
#include "platform/x11_window.h"

namespace engine {
namespace {

// The page's sequential focus order as the web defines it: positive tabindex first, in order, then
// the rest in document order; what is disabled, hidden or taken out (tabindex -1) is skipped. Run in
// a world of the program's own, where the page's script cannot change what it calls.
constexpr char kPlaceFocus[] = R"JS(
(function(forward) {
  var candidates = document.querySelectorAll(
      'a[href], area[href], button, input, select, textarea, iframe, summary, [tabindex], [contenteditable]');
  var positive = [], natural = [];
  for (var i = 0; i < candidates.length; ++i) {
    var e = candidates[i];
    if (e.disabled || e.tabIndex < 0 || (e.tagName === 'INPUT' && e.type === 'hidden')) continue;
    if (!e.getClientRects().length) continue;
    (e.tabIndex > 0 ? positive : natural).push(e);
  }
  positive.sort(function(a, b) { return a.tabIndex - b.tabIndex; });
  var order = positive.concat(natural);
  if (!order.length) return false;
  order[forward ? 0 : order.length - 1].focus();
  return true;
})
)JS";

}  // namespace

void Browser::PlaceFocus(bool forward) {
  BrowserRef self = shared_from_this();
  RunOnUIThread([self, forward] {
    Impl* impl = self->impl();
    if (!impl->view) return;
    platform::FocusWindow(Display(), self->GetWindowHandle());
    gtk_widget_grab_focus(GTK_WIDGET(impl->view));
    std::string script = std::string(kPlaceFocus) + "(" + (forward ? "true" : "false") + ")";
    webkit_web_view_evaluate_javascript(impl->view, script.c_str(), -1, "trell-engine-focus", nullptr, nullptr,
                                        nullptr, nullptr);
  });
}

}  // namespace engine
