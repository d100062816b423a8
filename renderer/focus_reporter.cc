#include "renderer/focus_reporter.h"

#include <webkit2/webkit-web-extension.h>

#include "renderer/client_app_renderer.h"

namespace client {
namespace {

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

struct Target {
  ClientAppRenderer* app;
  guint64 page_id;
};

WebKitScriptWorld* FocusWorld() {
  static WebKitScriptWorld* world = webkit_script_world_new_with_name("trell-engine-focus");
  return world;
}

void Report(gboolean editable, Target* target) {
  WebKitWebPage* page = webkit_web_extension_get_page(target->app->extension(), target->page_id);
  if (page) target->app->OnFocusedNodeChanged(page, editable);
}

}  // namespace

void InstallFocusReporter(ClientAppRenderer* app, WebKitWebPage* page, WebKitFrame* frame) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, FocusWorld());
  JSCValue* watch = jsc_context_evaluate_with_source_uri(context, kWatchFocus, -1, "trell-engine://focus", 1);
  auto* target = g_new(Target, 1);
  *target = {app, webkit_web_page_get_id(page)};
  JSCValue* report = jsc_value_new_function(context, nullptr, G_CALLBACK(Report), target, g_free, G_TYPE_NONE, 1,
                                            G_TYPE_BOOLEAN);
  JSCValue* result = jsc_value_function_call(watch, JSC_TYPE_VALUE, report, G_TYPE_NONE);
  g_clear_object(&result);
  g_object_unref(report);
  g_object_unref(watch);
  g_object_unref(context);
}

}  // namespace client
