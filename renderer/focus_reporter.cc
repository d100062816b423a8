/*
 * Runs small scripts in a script world of their own, each of which calls a native function with
 * one boolean. Focus changes go through Report to the application's delegates, while Leave tells
 * the program directly that Tab has left the page. The listeners belong to one document, so
 * InstallFocusReporter has to be called again for each new one.
 */
#include "renderer/focus_reporter.h"

#include <webkit2/webkit-web-extension.h>

#include "common/page_messages.h"
#include "renderer/client_app_renderer.h"
#include "renderer/direct_channel.h"

namespace client {
namespace {

// When focus moves between two elements, focusout carries a relatedTarget and stays silent, so
// only the new element is reported; when it moves to nothing, false is reported. An input of type
// checkbox counts as false, one without a type as text and so true.
constexpr char kWatchFocus[] = R"JS(
(function(report) {
  var textTypes = ['text', 'search', 'url', 'tel', 'email', 'password', 'number', 'date', 'datetime-local',
                   'month', 'time', 'week'];
  function editable(element) {
    if (!element || element.nodeType !== 1) return false;
    if (element.isContentEditable) return true;
    if (element.disabled || element.readOnly) return false;
    if (element.tagName === 'TEXTAREA') return true;
    return element.tagName === 'INPUT' && textTypes.indexOf((element.type || 'text').toLowerCase()) >= 0;
  }
  document.addEventListener('focusin', function(e) { report(editable(e.target)); }, true);
  document.addEventListener('focusout', function(e) { if (!e.relatedTarget) report(false); }, true);
})
)JS";

// Tab past the page's last focusable element leaves no element focused (the engine has nowhere to
// take the focus next): that is the host's turn. Watched in the main frame only.
constexpr char kWatchTab[] = R"JS(
(function(leave) {
  window.addEventListener('keydown', function(e) {
    // A person's key only: a page's own events move no focus out of it.
    if (!e.isTrusted || (e.key !== 'Tab' && e.keyCode !== 9) || e.altKey || e.ctrlKey || e.metaKey) return;
    var forward = !e.shiftKey;
    // After the key's own action, which a page may prevent.
    setTimeout(function() {
      if (e.defaultPrevented) return;
      var active = document.activeElement;
      if (!active || active === document.body || active === document.documentElement) leave(forward);
    }, 0);
  }, true);
})
)JS";

// Holds the page's id and not the page, which may be gone when a callback runs. The application is
// a plain pointer and must outlive the scripts.
struct Target {
  ClientAppRenderer* app;
  guint64 page_id;
};

// Made on first use and kept for the life of the process; frames share the world, but each has its
// own context in it.
WebKitScriptWorld* FocusWorld() {
  static WebKitScriptWorld* world = webkit_script_world_new_with_name("trell-engine-focus");
  return world;
}

void Report(gboolean editable, Target* target) {
  WebKitWebPage* page = webkit_web_extension_get_page(target->app->extension(), target->page_id);
  if (page) target->app->OnFocusedNodeChanged(page, editable);
}

void Leave(gboolean forward, Target* target) {
  WebKitWebPage* page = webkit_web_extension_get_page(target->app->extension(), target->page_id);
  if (!page) return;
  renderer::SendToProgram(page, PageMessageWriter(PageMessageKind::kFocusLeaving).SetBool(PageField::kForward, forward).Take());
}

// Each function gets its own copy of the target, which the engine frees together with it. Two
// functions sharing one copy would free it twice.
void CallWithCallback(JSCContext* context, const char* script, GCallback callback, Target target) {
  JSCValue* watch = jsc_context_evaluate_with_source_uri(context, script, -1, "trell-engine://focus", 1);
  auto* data = g_new(Target, 1);
  *data = target;
  JSCValue* function = jsc_value_new_function(context, nullptr, callback, data, g_free, G_TYPE_NONE, 1, G_TYPE_BOOLEAN);
  JSCValue* result = jsc_value_function_call(watch, JSC_TYPE_VALUE, function, G_TYPE_NONE);
  g_clear_object(&result);
  // Drops only the reference held here: the listeners that the script has just added keep the
  // function alive.
  g_object_unref(function);
  g_object_unref(watch);
}

}  // namespace

void InstallFocusReporter(ClientAppRenderer* app, WebKitWebPage* page, WebKitFrame* frame) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, FocusWorld());
  Target target{app, webkit_web_page_get_id(page)};
  CallWithCallback(context, kWatchFocus, G_CALLBACK(Report), target);
  if (webkit_frame_is_main_frame(frame)) CallWithCallback(context, kWatchTab, G_CALLBACK(Leave), target);
  g_object_unref(context);
}

}  // namespace client
