#include "renderer/message_router_renderer_side.h"

#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "common/page_channel.h"
#include "common/page_messages.h"
#include "zkcipc/host_frame.h"
#include "common/string_util.h"
#include "renderer/direct_channel.h"

namespace client {
namespace {

// Arrays nested deeper than this (self-containing ones included) are cut; the cut entry is null.
constexpr int kMaxArrayDepth = 64;
// The values one call may visit in all. Without it `a = [a, a]` takes 2^64 steps within the depth
// cut, and an array with a huge length makes as many entries; an array whose turn comes after the
// budget ran out ends there.
constexpr double kMaxConvertedValues = 100000;

using JSCValueRef = std::shared_ptr<JSCValue>;

JSCValueRef Hold(JSCValue* value) { return JSCValueRef(value, [](JSCValue* v) { g_object_unref(v); }); }

// The budget of the conversion under way. A page getter run during a walk may call a bridge
// function again; that conversion draws on the same budget, so nesting gains nothing.
double* g_budget_left = nullptr;

// A script string as UTF-8. The engine's conversion ends at a lone UTF-16 half, so the text is
// first made well-formed (lone halves become U+FFFD) by `well_formed`, the context's own
// String.prototype.toWellFormed as it was before the page ran.
std::string StringOf(JSCValue* value, JSCValue* well_formed) {
  JSCValueRef fixed;
  if (well_formed) {
    fixed = Hold(jsc_value_function_call(well_formed, JSC_TYPE_VALUE, value, G_TYPE_NONE));
    if (fixed && jsc_value_is_string(fixed.get())) value = fixed.get();
  }
  char* text = jsc_value_to_string(value);
  std::string result = text ? text : "";
  g_free(text);
  return result;
}

// The host bridge functions are made with the engine's C interface: a page may call them in a tight
// loop, and the GObject one costs microseconds per call (a wrapper object per value, a generic
// closure marshaller), several times what the call itself needs.

// At most `max_units` UTF-16 units of the text (a surrogate pair is never split): a page's 64 MiB
// string need not be made UTF-8 whole when only its start can leave the process.
std::string StringOf(JSContextRef ctx, JSValueRef value, size_t max_units = SIZE_MAX) {
  JSStringRef text = JSValueToStringCopy(ctx, value, nullptr);
  if (!text) return {};
  const auto* units = reinterpret_cast<const char16_t*>(JSStringGetCharactersPtr(text));
  size_t length = JSStringGetLength(text);
  if (length > max_units) length = max_units + ((units[max_units - 1] & 0xFC00) == 0xD800 ? 1 : 0);
  std::string result = Utf16ToUtf8(std::u16string_view(units, length));
  JSStringRelease(text);
  return result;
}

// What the conversion of one call met first of the exceptions page getters threw; the call
// throws it once its message is sent, as it did when the values were read through the GObject
// interface.
struct Conversion {
  JSContextRef ctx;
  double& budget;
  size_t max_string_units = SIZE_MAX;
  JSValueRef exception = nullptr;

  // The values looked at stay on this stack while page getters run inside the property reads,
  // where the collector finds them.
  Value ToValue(JSValueRef value, int depth) {
    budget -= 1;
    switch (JSValueGetType(ctx, value)) {
      case kJSTypeString:
        return Value::String(StringOf(ctx, value, max_string_units));
      case kJSTypeBoolean:
        return Value::Bool(JSValueToBoolean(ctx, value));
      case kJSTypeNumber: {
        double number = JSValueToNumber(ctx, value, nullptr);
        bool is_int32 = std::isfinite(number) && number == std::floor(number) && number >= -2147483648.0 &&
                        number <= 2147483647.0 && !(number == 0 && std::signbit(number));
        return is_int32 ? Value::Int(static_cast<int>(number)) : Value::Double(number);
      }
      case kJSTypeObject:
        if (JSValueIsArray(ctx, value)) return ListOf(JSValueToObject(ctx, value, nullptr), depth);
        return Value();
      default:
        return Value();
    }
  }

  Value ListOf(JSObjectRef array, int depth) {
    if (!array || depth >= kMaxArrayDepth) return Value();
    static JSStringRef length_name = JSStringCreateWithUTF8CString("length");
    JSValueRef length = Read(JSObjectGetProperty(ctx, array, length_name, Thrown()));
    double n = length ? JSValueToNumber(ctx, length, nullptr) : 0;
    ListValue list;
    for (double i = 0; i < n && budget > 0; ++i) {
      JSValueRef element = Read(JSObjectGetPropertyAtIndex(ctx, array, static_cast<unsigned>(i), Thrown()));
      // A read that threw leaves null in its place and ends the reading of this array: a page whose
      // every read throws would otherwise have each one cost nothing.
      list.push_back(element ? ToValue(element, depth + 1) : Value());
      if (!element) {
        budget -= 1;
        break;
      }
    }
    return Value::List(std::move(list));
  }

  // Where a property read puts its exception; a value read while one was thrown is null.
  JSValueRef* Thrown() {
    pending = nullptr;
    return &pending;
  }
  JSValueRef Read(JSValueRef value) {
    if (!pending) return value;
    if (!exception) exception = pending;
    return nullptr;
  }
  JSValueRef pending = nullptr;
};

// The arguments of one bridge call; those past the budget are null.
ListValue ArgumentsToList(JSContextRef ctx, size_t count, const JSValueRef arguments[], JSValueRef* exception,
                          size_t max_string_units) {
  double own_budget = kMaxConvertedValues;
  double* outer = g_budget_left;
  double& budget = outer ? *outer : own_budget;
  g_budget_left = &budget;
  Conversion conversion{ctx, budget, max_string_units};
  ListValue list;
  for (size_t i = 0; i < count; ++i) list.push_back(budget > 0 ? conversion.ToValue(arguments[i], 0) : Value());
  g_budget_left = outer;
  *exception = conversion.exception;
  return list;
}

bool IsInt32(JSCValue* value) {
  if (!jsc_value_is_number(value)) return false;
  double number = jsc_value_to_double(value);
  return std::isfinite(number) && number == std::floor(number) && number >= -2147483648.0 && number <= 2147483647.0;
}

JSCValue* Throw(JSCContext* context, const std::string& message) {
  jsc_context_throw(context, message.c_str());
  return jsc_value_new_undefined(context);
}

}  // namespace

struct CefMessageRouterRendererSide::ContextHandler {
  CefMessageRouterRendererSide* router = nullptr;  // null once the context was released
  uint64_t page_id = 0;
  uint64_t frame_id = 0;
  JSCContext* context = nullptr;
  int context_id = 0;  // assigned on the first query or cancel
  std::shared_ptr<JSCValue> well_formed;  // see StringOf; null where the engine lacks it
  std::vector<JSObjectRef> bridge_functions;  // the host bridge functions installed on it
  JSGlobalContextRef js_context = nullptr;  // the same context through the C interface, held
};

namespace {

struct FunctionData {
  std::shared_ptr<CefMessageRouterRendererSide::ContextHandler> handler;
  std::string name;
};

int QueryFunction(CefMessageRouterRendererSide::ContextHandler& h, JSCContext* context, GPtrArray* args,
                  JSCValue** result);

// Each host bridge function of a live context, with that context's handler. A function outlives
// its entry only when the page kept it past its context's release; it then does nothing.
std::unordered_map<JSObjectRef, std::shared_ptr<CefMessageRouterRendererSide::ContextHandler>>& BridgeFunctions() {
  static std::unordered_map<JSObjectRef, std::shared_ptr<CefMessageRouterRendererSide::ContextHandler>> functions;
  return functions;
}

// What the host's page-call frame holds of each of the first four arguments.
const std::array<size_t, 4>& PageCallWidths() {
  static const std::array<size_t, 4> widths = [] {
    using hostframe::Field;
    const hostframe::FrameLayout* layout = hostframe::FindLayout(hostframe::kPageCall);
    std::array<size_t, 4> out{};
    const Field fields[] = {Field::kArg0, Field::kArg1, Field::kArg2, Field::kArg3};
    for (size_t i = 0; i < 4; ++i) out[i] = hostframe::FindField(*layout, fields[i])->width;
    return out;
  }();
  return widths;
}

JSValueRef CallHostBridge(JSContextRef ctx, JSObjectRef function, JSObjectRef, size_t count,
                          const JSValueRef arguments[], JSValueRef* exception) {
  auto it = BridgeFunctions().find(function);
  if (it == BridgeFunctions().end()) return JSValueMakeUndefined(ctx);
  // Page getters run during the conversion may release this context, which detaches the
  // handler from the router.
  std::shared_ptr<CefMessageRouterRendererSide::ContextHandler> handler = it->second;
  if (!handler->router) return JSValueMakeUndefined(ctx);
  // One unit more than the widest field makes at least as many bytes: enough for any cut.
  const std::array<size_t, 4>& widths = PageCallWidths();
  size_t units = *std::max_element(widths.begin(), widths.end()) + 1;
  ListValue list = CutHostBridgeCall(ArgumentsToList(ctx, count, arguments, exception, units), widths);
  if (handler->router) handler->router->SendHostBridgeMessage(handler->page_id, list);
  return JSValueMakeUndefined(ctx);
}

}  // namespace

std::unique_ptr<CefMessageRouterRendererSide> CefMessageRouterRendererSide::Create(WebKitWebExtension* extension,
                                                                                  const CefMessageRouterConfig& config) {
  if (!config.IsValid()) return nullptr;
  return std::unique_ptr<CefMessageRouterRendererSide>(new CefMessageRouterRendererSide(extension, config));
}

CefMessageRouterRendererSide::CefMessageRouterRendererSide(WebKitWebExtension* extension,
                                                           const CefMessageRouterConfig& config)
    : extension_(extension),
      state_(
          config, [this](int page_id, const ProcessMessage& message) { Send(static_cast<uint64_t>(page_id), message); },
          [this](int context_id) { return contexts_.count(context_id) != 0; }) {}

CefMessageRouterRendererSide::~CefMessageRouterRendererSide() {
  for (auto& [id, context] : contexts_) g_object_unref(context);
  for (auto& [context, handler] : handlers_) {
    handler->router = nullptr;
    for (JSObjectRef function : handler->bridge_functions) BridgeFunctions().erase(function);
    if (handler->js_context) JSGlobalContextRelease(handler->js_context);
    handler->js_context = nullptr;
  }
}

void CefMessageRouterRendererSide::Send(uint64_t page_id, const ProcessMessage& message) {
  WebKitWebPage* page = webkit_web_extension_get_page(extension_, page_id);
  if (page) renderer::SendToProgram(page, message);
}

void CefMessageRouterRendererSide::SendHostBridgeMessage(uint64_t page_id, const ListValue& args) {
  // The page's own arguments, as many and of whatever type it passed.
  Send(page_id, {PageLayout(PageMessageKind::kHostBridgeCall).name, args});
}

namespace {

JSCValue* Execute(GPtrArray* args, FunctionData* data) {
  JSCContext* context = jsc_context_get_current();
  // Page script may run below (getters) and release this context, which detaches the handler
  // from the router: keep the handler, and look at its router again after each such call.
  std::shared_ptr<CefMessageRouterRendererSide::ContextHandler> handler = data->handler;
  const std::string name = data->name;
  CefMessageRouterRendererSide::ContextHandler& h = *handler;
  if (!h.router) return jsc_value_new_undefined(context);
  const CefMessageRouterConfig config = h.router->state().config();

  if (name == config.js_query_function) {
    JSCValue* result = nullptr;
    QueryFunction(h, context, args, &result);
    return result;
  }
  if (name == config.js_cancel_function) {
    if (args->len != 1 || !IsInt32(static_cast<JSCValue*>(args->pdata[0]))) {
      return Throw(context, "Invalid arguments; expecting a single integer");
    }
    int request_id = jsc_value_to_int32(static_cast<JSCValue*>(args->pdata[0]));
    bool cancelled = false;
    if (request_id != 0) {
      if (h.context_id == 0) h.context_id = h.router->RegisterContext(h.context);
      cancelled = h.router->state().SendCancel(static_cast<int>(h.page_id), h.context_id, request_id);
    }
    return jsc_value_new_boolean(context, cancelled);
  }
  return jsc_value_new_undefined(context);
}

std::string MemberError(const char* member, const char* ending) {
  return std::string("Invalid arguments; object member '") + member + ending;
}

int QueryFunction(CefMessageRouterRendererSide::ContextHandler& h, JSCContext* context, GPtrArray* args,
                  JSCValue** result) {
  if (args->len != 1 || !jsc_value_is_object(static_cast<JSCValue*>(args->pdata[0]))) {
    *result = Throw(context, "Invalid arguments; expecting a single object");
    return 0;
  }
  JSCValue* object = static_cast<JSCValue*>(args->pdata[0]);
  auto member = [object](const char* name) -> JSCValueRef {
    if (!jsc_value_object_has_property(object, name)) return nullptr;
    JSCValueRef value = Hold(jsc_value_object_get_property(object, name));
    return jsc_value_is_undefined(value.get()) ? nullptr : value;
  };
  JSCValueRef request = member("request");
  if (!request || !jsc_value_is_string(request.get())) {
    *result = Throw(context, MemberError("request", "' is required and must have type string"));
    return 0;
  }
  JSCValueRef on_success = member("onSuccess");
  if (on_success && !jsc_value_is_function(on_success.get())) {
    *result = Throw(context, MemberError("onSuccess", "' must have type function"));
    return 0;
  }
  JSCValueRef on_failure = member("onFailure");
  if (on_failure && !jsc_value_is_function(on_failure.get())) {
    *result = Throw(context, MemberError("onFailure", "' must have type function"));
    return 0;
  }
  JSCValueRef persistent_value = member("persistent");
  if (persistent_value && !jsc_value_is_boolean(persistent_value.get())) {
    *result = Throw(context, MemberError("persistent", "' must have type boolean"));
    return 0;
  }
  bool persistent = persistent_value && jsc_value_to_boolean(persistent_value.get());
  // The member reads may have run page getters that released this context.
  if (!h.router) {
    *result = jsc_value_new_undefined(context);
    return 0;
  }
  if (h.context_id == 0) h.context_id = h.router->RegisterContext(h.context);

  RendererQueryState::OnSuccess success;
  if (on_success) {
    success = [on_success](const std::string& response) {
      JSCValue* ret = jsc_value_function_call(on_success.get(), G_TYPE_STRING, response.c_str(), G_TYPE_NONE);
      if (ret) g_object_unref(ret);
      jsc_context_clear_exception(jsc_value_get_context(on_success.get()));
    };
  }
  RendererQueryState::OnFailure failure;
  if (on_failure) {
    failure = [on_failure](int code, const std::string& message) {
      JSCValue* ret =
          jsc_value_function_call(on_failure.get(), G_TYPE_INT, code, G_TYPE_STRING, message.c_str(), G_TYPE_NONE);
      if (ret) g_object_unref(ret);
      jsc_context_clear_exception(jsc_value_get_context(on_failure.get()));
    };
  }
  std::string text = StringOf(request.get(), h.well_formed.get());
  int request_id = h.router->state().SendQuery(static_cast<int>(h.page_id), static_cast<int64_t>(h.frame_id),
                                               h.context_id, text, persistent, std::move(success),
                                               std::move(failure));
  *result = jsc_value_new_number(context, request_id);
  return request_id;
}

}  // namespace

int CefMessageRouterRendererSide::RegisterContext(JSCContext* context) {
  int id = state_.NextContextId();
  contexts_[id] = JSC_CONTEXT(g_object_ref(context));
  return id;
}

void CefMessageRouterRendererSide::OnContextCreated(WebKitWebPage* page, WebKitFrame* frame, JSCContext* context) {
  auto handler = std::make_shared<ContextHandler>();
  handler->router = this;
  handler->page_id = webkit_web_page_get_id(page);
  handler->frame_id = webkit_frame_get_id(frame);
  handler->context = context;
  // Taken before any page script runs, so the page cannot replace it.
  JSCValue* well_formed = jsc_context_evaluate(
      context,
      "typeof String.prototype.toWellFormed === 'function' ? "
      "Function.prototype.call.bind(String.prototype.toWellFormed) : null",
      -1);
  if (well_formed && jsc_value_is_function(well_formed)) {
    handler->well_formed = Hold(well_formed);
  } else if (well_formed) {
    g_object_unref(well_formed);
  }
  handlers_[JSC_CONTEXT(g_object_ref(context))] = handler;
  if (webkit_frame_is_main_frame(frame)) main_frame_handlers_[handler->page_id] = handler;

  JSCValue* global = jsc_context_get_global_object(context);
  auto install = [&](const std::string& name) {
    auto* data = new FunctionData{handler, name};
    JSCValue* function = jsc_value_new_function_variadic(
        context, name.c_str(), G_CALLBACK(Execute), data, [](gpointer p) { delete static_cast<FunctionData*>(p); },
        JSC_TYPE_VALUE);
    // No flags: read-only, not enumerable, not deletable.
    jsc_value_object_define_property_data(global, name.c_str(), static_cast<JSCValuePropertyFlags>(0), function);
    g_object_unref(function);
  };
  install(state_.config().js_query_function);
  install(state_.config().js_cancel_function);
  g_object_unref(global);

  // The same context through the C interface: the router serves the default world only.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSGlobalContextRef ctx = webkit_frame_get_javascript_global_context(frame);
  G_GNUC_END_IGNORE_DEPRECATIONS
  handler->js_context = JSGlobalContextRetain(ctx);
  JSObjectRef global_object = JSContextGetGlobalObject(ctx);
  for (const char* name : kHostBridgeFunctionNames) {
    JSStringRef js_name = JSStringCreateWithUTF8CString(name);
    JSObjectRef function = JSObjectMakeFunctionWithCallback(ctx, js_name, CallHostBridge);
    // Read-only, not enumerable, not deletable.
    JSObjectSetProperty(ctx, global_object, js_name, function,
                        kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontEnum | kJSPropertyAttributeDontDelete,
                        nullptr);
    JSStringRelease(js_name);
    BridgeFunctions()[function] = handler;
    handler->bridge_functions.push_back(function);
  }
}

void CefMessageRouterRendererSide::OnContextReleased(WebKitWebPage*, WebKitFrame*, JSCContext* context) {
  auto it = handlers_.find(context);
  if (it == handlers_.end()) return;
  std::shared_ptr<ContextHandler> handler = it->second;
  handlers_.erase(it);
  handler->router = nullptr;
  // The helper keeps the context's global object alive, and the global object keeps the handler.
  handler->well_formed.reset();
  for (JSObjectRef function : handler->bridge_functions) BridgeFunctions().erase(function);
  handler->bridge_functions.clear();
  if (handler->js_context) JSGlobalContextRelease(handler->js_context);
  handler->js_context = nullptr;
  auto main = main_frame_handlers_.find(handler->page_id);
  if (main != main_frame_handlers_.end() && main->second == handler) main_frame_handlers_.erase(main);
  if (handler->context_id != 0) {
    auto live = contexts_.find(handler->context_id);
    if (live != contexts_.end()) {
      g_object_unref(live->second);
      contexts_.erase(live);
    }
    state_.SendCancel(static_cast<int>(handler->page_id), handler->context_id, 0);
  }
  g_object_unref(context);
}

int CefMessageRouterRendererSide::GetContextCount(WebKitWebPage* page, JSCContext* context) {
  int page_id = page ? static_cast<int>(webkit_web_page_get_id(page)) : 0;
  if (!context) return state_.GetPendingCount(page_id, 0);
  auto it = handlers_.find(context);
  if (it == handlers_.end() || it->second->context_id == 0) return 0;
  return state_.GetPendingCount(page_id, it->second->context_id);
}

bool CefMessageRouterRendererSide::OnProcessMessageReceived(WebKitWebPage* page, const ProcessMessage& message) {
  if (message.name == state_.config().js_query_function || IsHostBridgeFunctionName(message.name)) {
    // Answers are acted on later, never inside the message callback.
    struct Answer {
      CefMessageRouterRendererSide* router;
      int page_id;
      ListValue args;
    };
    auto* answer = new Answer{this, static_cast<int>(webkit_web_page_get_id(page)), message.args};
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* a = static_cast<Answer*>(p);
          a->router->state_.OnResponse(a->page_id, a->args);
          return G_SOURCE_REMOVE;
        },
        answer, [](gpointer p) { delete static_cast<Answer*>(p); });
    return true;
  }
  if (message.name == PageLayout(PageMessageKind::kInvokePageFunction).name) {
    InvokePageFunction(page, message.args);
    return true;
  }
  if (message.name == kEvaluateScriptMessage) {
    EvaluateScript(page, message.args);
    return true;
  }
  return false;
}

void CefMessageRouterRendererSide::EvaluateScript(WebKitWebPage* page, const ListValue& args) {
  auto main = main_frame_handlers_.find(webkit_web_page_get_id(page));
  if (main == main_frame_handlers_.end()) return;
  JSCContext* context = JSC_CONTEXT(g_object_ref(main->second->context));
  std::string code = args.size() > 0 ? args[0].GetString() : std::string();
  std::string source = args.size() > 1 ? args[1].GetString() : std::string();
  JSCValue* result = jsc_context_evaluate_with_source_uri(context, code.c_str(), static_cast<gssize>(code.size()),
                                                          source.empty() ? nullptr : source.c_str(), 1);
  g_clear_object(&result);
  jsc_context_clear_exception(context);
  g_object_unref(context);
}

void CefMessageRouterRendererSide::InvokePageFunction(WebKitWebPage* page, const ListValue& args) {
  auto main = main_frame_handlers_.find(webkit_web_page_get_id(page));
  if (main == main_frame_handlers_.end() || !main->second->js_context) return;
  // The C interface, as for the bridge functions: a host may call a page in a tight loop.
  JSGlobalContextRef ctx = JSGlobalContextRetain(main->second->js_context);
  PageMessageReader call(PageMessageKind::kInvokePageFunction, args);
  JSStringRef name = JSStringCreateWithUTF8CString(call.GetString(PageField::kFunctionName).c_str());
  JSStringRef argument = JSStringCreateWithUTF8CString(call.GetString(PageField::kArgument).c_str());
  // Whatever the lookup or the function throws stays here.
  JSValueRef exception = nullptr;
  JSValueRef function = JSObjectGetProperty(ctx, JSContextGetGlobalObject(ctx), name, &exception);
  JSObjectRef callable = function && !exception && JSValueIsObject(ctx, function)
                             ? JSValueToObject(ctx, function, nullptr)
                             : nullptr;
  if (callable && JSObjectIsFunction(ctx, callable)) {
    JSValueRef arguments[] = {JSValueMakeString(ctx, argument)};
    JSObjectCallAsFunction(ctx, callable, nullptr, 1, arguments, &exception);
  }
  JSStringRelease(argument);
  JSStringRelease(name);
  JSGlobalContextRelease(ctx);
}

}  // namespace client
