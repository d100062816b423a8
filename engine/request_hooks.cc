/*
 * The program's tables of registered pairs, page owners and waiting requests live in one shared
 * state on the UI thread. A starting web process gets the first two tables as initialization data,
 * and changes follow as messages. A request of a registered pair arrives here twice over: as a
 * message that is reported to the pair's factory, and as a scheme request that is kept waiting
 * under its view. Waiting requests end when they are cancelled for the view or when the view
 * itself goes. Test origin requests are answered at once from the installed handler.
 */
#include "engine/request_hooks.h"

#include <webkit2/webkit2.h>

#include <map>
#include <tuple>

#include "common/logging.h"
#include "common/page_channel.h"
#include "common/request_rewrite.h"
#include "common/string_util.h"
#include "engine/engine.h"
#include "engine/web_context.h"
#include "engine/web_process_watch.h"

namespace engine {
namespace {

// The owner is part of the key, so owners 1 and 2 can both register ("http", "example.com") and
// keep separate factories.
struct OwnedPair {
  int owner;
  client::HostSchemePair pair;
  bool operator<(const OwnedPair& other) const {
    return std::tie(owner, pair) < std::tie(other.owner, other.pair);
  }
};

struct HookState {
  std::string extensions_directory;
  std::map<OwnedPair, std::shared_ptr<SchemeHandlerFactory>> factories;
  // Which owner's pairs apply to a page, by page id; pages of nobody's are absent.
  std::map<uint64_t, int> page_owners;
  TestOriginHandler test_origin;
  // Held requests stay referenced until their view is gone.
  std::multimap<WebKitWebView*, WebKitURISchemeRequest*> held;
};

// There is no lock: whatever touches this state must run on the UI thread.
HookState& State() {
  static HookState state;
  return state;
}

// The full list for every owner, not just what changed. The factories stay behind; only their keys
// travel.
GVariant* PairsVariant() {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iss)"));
  for (const auto& [owned, factory] : State().factories) {
    g_variant_builder_add(&builder, "(iss)", owned.owner, owned.pair.first.c_str(), owned.pair.second.c_str());
  }
  return g_variant_builder_end(&builder);
}

GVariant* PageOwnersVariant(const std::map<uint64_t, int>& owners) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ti)"));
  for (const auto& [page, owner] : owners) g_variant_builder_add(&builder, "(ti)", static_cast<guint64>(page), owner);
  return g_variant_builder_end(&builder);
}

void SendToAllWebProcesses(const char* name, GVariant* params) {
  if (WebContext()) {
    webkit_web_context_send_message_to_all_extensions(WebContext(), webkit_user_message_new(name, params));
  } else {
    // The new variant is floating and no message takes it over, so it is sunk and released here.
    // Nothing is lost: a process that starts later reads the tables from its initialization data.
    g_variant_unref(g_variant_ref_sink(params));
  }
}

// A web process starting now learns the pairs registered so far; later ones reach it by message.
void OnInitializeWebExtensions(WebKitWebContext* context, gpointer) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "extensions-directory",
                        g_variant_new_string(State().extensions_directory.c_str()));
  g_variant_builder_add(&builder, "{sv}", client::kHostSchemesKey, PairsVariant());
  g_variant_builder_add(&builder, "{sv}", client::kPageOwnersKey, PageOwnersVariant(State().page_owners));
  // Emitted once for every web process about to start.
  static guint32 last_process_id = 0;
  // Counted up before use, so the first process gets 1 and the second 2.
  g_variant_builder_add(&builder, "{sv}", client::kWebProcessIdKey, g_variant_new_uint32(++last_process_id));
  if (TraceWebProcesses()) TRELL_LOG(Info) << "the program's web process " << last_process_id << " is starting";
  webkit_web_context_set_web_extensions_initialization_user_data(context, g_variant_builder_end(&builder));
}

// FALSE leaves messages of other names to other handlers. One with the right name but the wrong
// parameter type is swallowed with TRUE.
gboolean OnUserMessage(WebKitWebContext*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), client::kSchemeRequestMessage) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(isss)"))) return TRUE;
  gint32 owner = 0;
  const char* scheme = nullptr;
  const char* domain = nullptr;
  const char* url = nullptr;
  // The & formats lend pointers into the message's parameters, so the strings are good only while
  // the message lives; the request below copies the address. The lookup is exact, so the message
  // has to name the pair as it was registered, in lower case and with an empty domain if that is
  // what the pair has.
  g_variant_get(params, "(i&s&s&s)", &owner, &scheme, &domain, &url);
  // The pair's current factory: a registration that replaced the web process's view of it wins,
  // and a pair whose owner has gone reports to nobody.
  auto it = State().factories.find({owner, {scheme, domain}});
  if (it == State().factories.end()) return TRUE;
  // The message carries just the address, so the factory sees GET with no headers or body,
  // whatever the page sent.
  ResourceRequest request{url, "GET", {}, std::nullopt};
  // A reference of its own keeps the factory alive should its entry be replaced or cleared during
  // the call.
  std::shared_ptr<SchemeHandlerFactory> factory = it->second;
  if (std::shared_ptr<ResourceHandler> handler = factory->Create(nullptr, scheme, request)) {
    handler->ProcessRequest(request);
  }
  return TRUE;
}

// The view is being disposed, so its pointer serves only as a key. The requests are released
// without being finished, and the weak reference is already used up by this call.
void OnHeldViewGone(gpointer, GObject* view) {
  auto& held = State().held;
  auto range = held.equal_range(reinterpret_cast<WebKitWebView*>(view));
  for (auto it = range.first; it != range.second; ++it) g_object_unref(it->second);
  held.erase(range.first, range.second);
}

}  // namespace

size_t EndHeldRequests(WebKitWebView* view) {
  auto& held = State().held;
  auto range = held.equal_range(view);
  // Without held requests there is no weak reference on the view either, so the removal further
  // down must not be reached.
  if (range.first == range.second) return 0;
  size_t ended = 0;
  for (auto it = range.first; it != range.second; ++it, ++ended) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the page that asked is gone");
    // Finished before the reference taken at holding is dropped, as that may be the last one.
    webkit_uri_scheme_request_finish_error(it->second, error);
    g_error_free(error);
    g_object_unref(it->second);
  }
  held.erase(range.first, range.second);
  // One weak reference stands for all of a view's held requests. It goes with them, so that the
  // next request held for this view can take a new one.
  g_object_weak_unref(G_OBJECT(view), OnHeldViewGone, nullptr);
  return ended;
}

namespace {

void OnHeldRequest(WebKitURISchemeRequest* request, gpointer) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  g_object_ref(request);
  if (!view) return;  // kept for the life of the process
  // Taken for the view's first held request only: three requests give three entries but one
  // callback, which releases them all.
  if (State().held.count(view) == 0) g_object_weak_ref(G_OBJECT(view), OnHeldViewGone, nullptr);
  State().held.emplace(view, request);
}

}  // namespace

ResourceRequest ReadSchemeRequest(WebKitURISchemeRequest* request, const std::string& url) {
  ResourceRequest out;
  out.url = url;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  out.method = method ? method : "GET";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) out.headers.emplace_back(name, value);
  }
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    std::string bytes;
    // Read in pieces: a body of 40000 bytes can come as 16384, 16384 and 7232. The read blocks the
    // calling thread until the stream ends.
    char buffer[16384];
    gssize n = 0;
    while ((n = g_input_stream_read(body, buffer, sizeof(buffer), nullptr, nullptr)) > 0) bytes.append(buffer, n);
    g_object_unref(body);
    // A stream that yields nothing counts as no body, not as an empty one.
    if (!bytes.empty()) out.body = std::move(bytes);
  }
  return out;
}

namespace {

void OnTestOriginRequest(WebKitURISchemeRequest* request, gpointer) {
  std::string url = client::InternalToTestOrigin(webkit_uri_scheme_request_get_uri(request));
  std::optional<ResourceResponse> response;
  // An address that maps to nothing, no installed handler and a handler without an answer all end
  // in the same not-found error.
  if (!url.empty() && State().test_origin) response = State().test_origin(ReadSchemeRequest(request, url));
  if (!response) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no resource");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The data moves to the heap so that the bytes can use its buffer without a copy. The stream
  // holds its own reference to the bytes, and the string is deleted when the last one goes, after
  // this function has dropped its own.
  auto* data = new std::string(std::move(response->data));
  GBytes* bytes = g_bytes_new_with_free_func(data->data(), data->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, data);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                   response->mime_type.c_str());
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void RegisterSchemeHandlerFactory(int owner, const std::string& scheme, const std::string& domain,
                                  std::shared_ptr<SchemeHandlerFactory> factory) {
  // The pairs travel to the web processes as text, which must be UTF-8; broken bytes could never
  // match an address there anyway.
  OwnedPair owned{owner, {client::ToLowerAscii(client::ValidUtf8(scheme)), client::ToLowerAscii(client::ValidUtf8(domain))}};
  // Captured by value, since the task may run after the caller has returned. "HTTP" and
  // "Example.COM" are stored as "http" and "example.com", so a second registration in other case
  // replaces the first.
  RunOnUIThread([owned, factory] {
    State().factories[owned] = factory;
    SendToAllWebProcesses(client::kHostSchemesMessage, PairsVariant());
  });
}

void ClearSchemeHandlerFactories(int owner) {
  RunOnUIThread([owner] {
    auto& factories = State().factories;
    size_t before = factories.size();
    std::erase_if(factories, [owner](const auto& entry) { return entry.first.owner == owner; });
    // An owner that had no pairs causes no message.
    if (factories.size() != before) SendToAllWebProcesses(client::kHostSchemesMessage, PairsVariant());
  });
}

// Unlike the registrations, this does not move to the UI thread by itself, so it must be called
// there. Owner 0 takes the page out of the table.
void SetPageSchemeOwner(uint64_t page_id, int owner) {
  if (owner != 0) {
    State().page_owners[page_id] = owner;
  } else if (State().page_owners.erase(page_id) == 0) {
    return;
  }
  // Over the same connection as the page's first load, which comes later: heard before it.
  SendToAllWebProcesses(client::kPageOwnersMessage, PageOwnersVariant({{page_id, owner}}));
}

void SetTestOriginHandler(TestOriginHandler handler) {
  RunOnUIThread([handler] { State().test_origin = handler; });
}

void ConnectRequestHooks(WebKitWebContext* context, const std::string& extensions_directory) {
  HookState& state = State();
  // Set before the signals are connected, as each starting web process is told this directory.
  state.extensions_directory = extensions_directory;
  webkit_web_context_register_uri_scheme(context, client::kHeldScheme, OnHeldRequest, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, client::kTestOriginScheme, OnTestOriginRequest, nullptr, nullptr);
  g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(OnInitializeWebExtensions), nullptr);
  g_signal_connect(context, "user-message-received", G_CALLBACK(OnUserMessage), nullptr);
}

}  // namespace engine
