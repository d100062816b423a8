/*
 * Sends console output to the UI process by two paths that meet in Send. For console calls,
 * InstallConsoleBridge wraps the console methods of a frame in script, and the wrapper calls
 * Report with text, source and line before it runs the original method. For other messages,
 * ConnectConsoleMessages listens to the page's signal. The bridge has to be installed before the
 * page's own scripts run, as the wrapper picks up the original methods and toWellFormed at that
 * moment.
 */
#include "renderer/console_bridge.h"

#include <webkit2/webkit-web-extension.h>

#include <string>

#include "common/string_util.h"

namespace renderer {
namespace {

constexpr char kConsoleMessage[] = "trell-engine.console";

// Receives the console methods' reporter; the reporter itself is never reachable from the page.
constexpr char kWrapConsole[] = R"JS(
(function(report) {
  // The first frame that is not ours is the caller: a function, or a script's global code. With
  // no such frame the caller was native (a timer calling console.log itself); then the script's
  // own address stands in, without a line.
  function callerPlace() {
    var frames = (new Error()).stack.split('\n');
    for (var i = 0; i < frames.length; ++i) {
      var at = frames[i].indexOf('@');
      var place = /^(.*):(\d+):(\d+)$/.exec(at >= 0 ? frames[i].slice(at + 1) : frames[i]);
      if (place && place[1].indexOf('trell-engine:') !== 0) return [place[1], parseInt(place[2], 10)];
    }
    var script = document.currentScript;
    return [(script && script.src) || location.href, 0];
  }
  // The engine's conversion of the text ends at a lone UTF-16 half; the page cannot replace this.
  var wellFormed = typeof String.prototype.toWellFormed === 'function' ?
      Function.prototype.call.bind(String.prototype.toWellFormed) : String;
  ['log', 'info', 'warn', 'error', 'debug'].forEach(function(name) {
    var original = console[name];
    if (typeof original !== 'function') return;
    console[name] = function() {
      var text = Array.prototype.map.call(arguments, function(a) {
        try { return String(a); } catch (e) { return ''; }
      }).join(' ');
      var place = ['', 0];
      try { place = callerPlace(); } catch (e) {}
      report(wellFormed(text), place[0], place[1]);
      return original.apply(console, arguments);
    };
  });
})
)JS";

void Send(WebKitWebPage* page, const char* text, const char* source, guint line) {
  // GVariant strings must be UTF-8; a page's text may hold lone surrogates, which reach us as
  // ill-formed bytes.
  std::string valid_text = client::ValidUtf8(text ? text : "");
  std::string valid_source = client::ValidUtf8(source ? source : "");
  // The receiver has to unpack text, source and line in this order. The variant copies both
  // strings, and the new message takes over its floating reference.
  GVariant* params = g_variant_new("(ssu)", valid_text.c_str(), valid_source.c_str(), line);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(kConsoleMessage, params), nullptr, nullptr,
                                       nullptr);
}

// Which page a frame's reporter belongs to; looked up on every call, as the page may be gone.
struct ReporterTarget {
  WebKitWebExtension* extension;
  guint64 page_id;
};

void Report(const char* text, const char* source, int line, ReporterTarget* target) {
  WebKitWebPage* page = webkit_web_extension_get_page(target->extension, target->page_id);
  if (page) Send(page, text, source, line > 0 ? static_cast<guint>(line) : 0);
}

// The wrapped methods still call the originals, which raise this signal as well. Without the
// filter on the source, one console.log would be reported twice, the second time without its
// place.
void OnConsoleMessageSent(WebKitWebPage* page, WebKitConsoleMessage* message, gpointer) {
  // Console calls are reported by the methods themselves, with their place.
  if (webkit_console_message_get_source(message) == WEBKIT_CONSOLE_MESSAGE_SOURCE_CONSOLE_API) return;
  Send(page, webkit_console_message_get_text(message), webkit_console_message_get_source_id(message),
       webkit_console_message_get_line(message));
}

}  // namespace

void ConnectConsoleMessages(WebKitWebPage* page) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  g_signal_connect(page, "console-message-sent", G_CALLBACK(OnConsoleMessageSent), nullptr);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void InstallConsoleBridge(WebKitWebExtension* extension, WebKitScriptWorld* world, WebKitWebPage* page,
                          WebKitFrame* frame) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  // callerPlace skips stack frames whose address starts with "trell-engine:", so this address must
  // keep that prefix; otherwise the wrapper would name itself as the caller.
  JSCValue* wrap = jsc_context_evaluate_with_source_uri(context, kWrapConsole, -1, "trell-engine://console", 1);
  // Allocated because the reporter outlives this call; the engine runs g_free on it when the
  // function goes away.
  auto* target = g_new(ReporterTarget, 1);
  *target = {extension, webkit_web_page_get_id(page)};
  JSCValue* report = jsc_value_new_function(context, nullptr, G_CALLBACK(Report), target, g_free, G_TYPE_NONE, 3,
                                            G_TYPE_STRING, G_TYPE_STRING, G_TYPE_INT);
  JSCValue* result = jsc_value_function_call(wrap, JSC_TYPE_VALUE, report, G_TYPE_NONE);
  g_clear_object(&result);
  g_object_unref(report);
  g_object_unref(wrap);
  g_object_unref(context);
}

}  // namespace renderer
