/*
 * Gives each script context a `trell` object that exchanges JSON text with the program and leads
 * what comes back to the right context. InstallTrell runs the script, hands it OnSend as its way
 * out and keeps the delivery function it returns. OnSend files a request under a fresh id, and
 * DeliverTrell finds the asking context by that id, or the page's main frame for an unasked
 * message. ReleaseTrell undoes the installation and forgets the context's open requests. They
 * share one registry without a lock, so all of them must run on the same thread.
 */
#include "renderer/trell_object.h"

#include <webkit2/webkit-web-extension.h>

#include <map>
#include <memory>
#include <string>

#include "common/page_messages.h"
#include "renderer/direct_channel.h"

namespace renderer {
namespace {

using client::PageField;
using client::PageMessageKind;

// One script context's `trell`.
struct TrellContext {
  WebKitWebExtension* extension = nullptr;
  // Kept in place of a page pointer: OnSend looks the page up each time and gets null once it is
  // gone.
  uint64_t page_id = 0;
  bool main_frame = false;
  JSCValue* deliver = nullptr;     // the object's own delivery function; held while the context lives
  // Needed because the script's send function shares ownership of this struct and can outlast
  // ReleaseTrell.
  bool alive = true;
};
using TrellContextRef = std::shared_ptr<TrellContext>;

struct Registry {
  // The registry's one owning map; the other two hold weak references, so neither a page nor an
  // open request keeps a context's state alive.
  std::map<JSCContext*, TrellContextRef> contexts;
  std::map<uint64_t, std::weak_ptr<TrellContext>> main_frames;  // by page
  // Each request awaiting its host's answer, with the context that asked.
  std::map<int, std::weak_ptr<TrellContext>> requests;
  // Zero means not yet seeded. It is also the id OnSend sends with a message that wants no answer,
  // so no request may carry it.
  int next_request = 0;
};

Registry& Trells() {
  static Registry registry;
  return registry;
}

int NextRequestId() {
  Registry& r = Trells();
  // Apart from the ids an earlier process of the same browser handed out, which its host may still
  // answer.
  if (r.next_request <= 0) r.next_request = g_random_int_range(1, 1 << 30);
  int id = r.next_request;
  // Wraps by hand, since adding 1 to 2147483647 would overflow a signed int. The id after it is 1,
  // not 0, which would seed the counter anew.
  r.next_request = id == 0x7FFFFFFF ? 1 : id + 1;
  return id;
}

// Made before any page script runs, so that everything it uses is the context's own, not what the
// page put in its place. `send(text, wantsAnswer, documentUrl)` returns the request's id.
constexpr char kTrellScript[] = R"JS((function (send) {
  'use strict';
  const stringify = JSON.stringify, parse = JSON.parse, Target = EventTarget, MessageEvent_ = MessageEvent,
        Promise_ = Promise, TypeError_ = TypeError, Error_ = Error, define = Object.defineProperties;
  const call = Function.prototype.call;
  const dispatch = call.bind(Target.prototype.dispatchEvent);
  const documentUrl = call.bind(Object.getOwnPropertyDescriptor(Document.prototype, 'URL').get, document);
  const listen = call.bind(Target.prototype.addEventListener);
  const unlisten = call.bind(Target.prototype.removeEventListener);
  const pending = Object.create(null);
  const json = (value) => {
    const text = stringify(value);
    if (typeof text !== 'string') throw new TypeError_('trell: the value has no JSON form');
    return text;
  };
  const trell = new Target();
  let onmessage = null;
  define(trell, {
    postMessage: {value: function postMessage(value) { send(json(value), false, documentUrl()); }},
    request: {value: function request(value) {
      return new Promise_((resolve, reject) => {
        const id = send(json(value), true, documentUrl());
        pending[id] = [resolve, reject];
      });
    }},
    onmessage: {
      get() { return onmessage; },
      set(f) {
        if (onmessage) unlisten(trell, 'message', onmessage);
        onmessage = typeof f === 'function' ? f : null;
        if (onmessage) listen(trell, 'message', onmessage);
      },
    },
  });
  const deliver = (kind, id, text) => {
    if (kind === 0) {
      let data;
      try { data = parse(text); } catch (e) { return; }
      dispatch(trell, new MessageEvent_('message', {data}));
      return;
    }
    const waiting = pending[id];
    if (!waiting) return;
    delete pending[id];
    if (kind === 2) { waiting[1](new Error_(text)); return; }
    let value;
    try { value = parse(text); } catch (e) { waiting[1](new Error_('trell: the host answered with no JSON')); return; }
    waiting[0](value);
  };
  return [trell, deliver];
}))JS";

// Runs inside the script's `send` call. An exception raised here leaves postMessage as a throw,
// but in `request` it is raised within the promise's executor and so rejects the promise.
gint OnSend(const char* text, gboolean wants_answer, const char* document_url, gpointer data) {
  const TrellContextRef& c = *static_cast<TrellContextRef*>(data);
  JSCContext* context = jsc_context_get_current();
  std::string json = text ? text : "";
  // Counts UTF-8 bytes, not script characters: 67108864 bytes pass, one more throws, and an é
  // takes two.
  if (json.size() > kMaxTrellMessageBytes) {
    jsc_context_throw_with_name(context, "RangeError", "trell: a message is at most 64 MiB as JSON");
    return 0;
  }
  // A context already released (the page kept the object) sends nothing; a request then waits
  // with its page, which is going.
  WebKitWebPage* page = c->alive ? webkit_web_extension_get_page(c->extension, c->page_id) : nullptr;
  if (!page) return 0;
  int id = 0;
  if (wants_answer) {
    id = NextRequestId();
    // Filed before the message goes out, so that an answer can be matched whenever it arrives.
    Trells().requests[id] = c;
  }
  // The script reads the document's URL anew for each send, so an address changed by
  // history.pushState is reported as it now stands.
  SendToProgram(page, client::PageMessageWriter(PageMessageKind::kTrellMessage)
                          .SetInt(PageField::kRequestId, id)
                          .SetBool(PageField::kMainFrame, c->main_frame)
                          .SetString(PageField::kFrameUrl, document_url ? document_url : "")
                          .SetString(PageField::kText, std::move(json))
                          .Take());
  return id;
}

void Call(JSCValue* deliver, int kind, int id, const std::string& text) {
  JSCValue* result =
      jsc_value_function_call(deliver, G_TYPE_INT, kind, G_TYPE_INT, id, G_TYPE_STRING, text.c_str(), G_TYPE_NONE);
  if (result) g_object_unref(result);
  // No caller looks at a script exception, so it is not left pending on the context.
  jsc_context_clear_exception(jsc_value_get_context(deliver));
}

}  // namespace

// If the script fails, the context is still registered but has no delivery function, and
// DeliverTrell drops what is meant for it.
void InstallTrell(WebKitWebExtension* extension, WebKitWebPage* page, WebKitFrame* frame, JSCContext* context) {
  auto c = std::make_shared<TrellContext>();
  c->extension = extension;
  c->page_id = webkit_web_page_get_id(page);
  c->main_frame = webkit_frame_is_main_frame(frame);

  JSCValue* factory = jsc_context_evaluate(context, kTrellScript, -1);
  // The function owns this heap-allocated reference, and the lambda frees it when the function is
  // destroyed.
  JSCValue* send = jsc_value_new_function(context, "send", G_CALLBACK(OnSend), new TrellContextRef(c),
                                          [](gpointer p) { delete static_cast<TrellContextRef*>(p); }, G_TYPE_INT,
                                          3, G_TYPE_STRING, G_TYPE_BOOLEAN, G_TYPE_STRING);
  JSCValue* made = factory && jsc_value_is_function(factory)
                       ? jsc_value_function_call(factory, JSC_TYPE_VALUE, send, G_TYPE_NONE)
                       : nullptr;
  // The script returns [trell, deliver]. Only the first is put on the global object; the second
  // stays on the native side, out of page scripts' reach.
  if (made && jsc_value_is_array(made)) {
    JSCValue* trell = jsc_value_object_get_property_at_index(made, 0);
    c->deliver = jsc_value_object_get_property_at_index(made, 1);
    JSCValue* global = jsc_context_get_global_object(context);
    // No flags: read-only, not enumerable, not deletable.
    jsc_value_object_define_property_data(global, "trell", static_cast<JSCValuePropertyFlags>(0), trell);
    g_object_unref(global);
    g_object_unref(trell);
  }
  g_clear_object(&made);
  g_clear_object(&send);
  g_clear_object(&factory);
  jsc_context_clear_exception(context);

  Registry& r = Trells();
  r.contexts[context] = c;
  if (c->main_frame) r.main_frames[c->page_id] = c;
}

void ReleaseTrell(JSCContext* context) {
  Registry& r = Trells();
  auto it = r.contexts.find(context);
  if (it == r.contexts.end()) return;
  // A copy, because erasing the map entry may drop the last other reference while c is still used
  // below.
  TrellContextRef c = it->second;
  r.contexts.erase(it);
  c->alive = false;
  // The function holds the context's global object, which holds the function's data, which holds c.
  g_clear_object(&c->deliver);
  // A new document's main-frame context may already have taken this page's entry. Erasing it
  // regardless would cut the new document off from the host's messages.
  auto main = r.main_frames.find(c->page_id);
  if (main != r.main_frames.end() && (main->second.expired() || main->second.lock() == c)) r.main_frames.erase(main);
  // Also sweeps out requests whose context has already gone. A late answer to an erased id is then
  // ignored.
  for (auto req = r.requests.begin(); req != r.requests.end();) {
    req = req->second.expired() || req->second.lock() == c ? r.requests.erase(req) : std::next(req);
  }
}

// Returns true for every message of this kind, even one dropped for want of a receiver, so the
// result says whose message it was, not whether it arrived.
bool DeliverTrell(WebKitWebPage* page, const client::ProcessMessage& message) {
  if (message.name != client::PageLayout(PageMessageKind::kTrellDelivery).name) return false;
  client::PageMessageReader reader(PageMessageKind::kTrellDelivery, message.args);
  int kind = reader.GetInt(PageField::kDeliveryKind);
  int id = reader.GetInt(PageField::kRequestId);
  std::string text = reader.GetString(PageField::kText);
  Registry& r = Trells();
  TrellContextRef c;
  if (kind == static_cast<int>(client::TrellDeliveryKind::kMessage)) {
    auto main = r.main_frames.find(webkit_web_page_get_id(page));
    if (main != r.main_frames.end()) c = main->second.lock();
  } else {
    auto req = r.requests.find(id);
    if (req == r.requests.end()) return true;
    c = req->second.lock();
    // Another page's request (the process serves several, maybe of other hosts) stays awaited.
    if (c && c->page_id != webkit_web_page_get_id(page)) return true;
    // Erased before the call, so a request is settled once and a second answer with the same id
    // finds nothing.
    r.requests.erase(req);
  }
  if (!c || !c->alive || !c->deliver || c->page_id != webkit_web_page_get_id(page)) return true;
  // Delivery runs page handlers, which may remove the frame and lead to ReleaseTrell clearing
  // c->deliver. The extra reference keeps the function valid until the call returns.
  JSCValue* deliver = JSC_VALUE(g_object_ref(c->deliver));
  Call(deliver, kind, id, text);
  g_object_unref(deliver);
  return true;
}

}  // namespace renderer
