#include "engine/answering_schemes.h"

#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <deque>
#include <map>
#include <set>
#include <tuple>

#include "common/request_rewrite.h"
#include "common/string_util.h"
#include "engine/browser_impl.h"
#include "engine/engine.h"
#include "engine/live_browsers.h"
#include "engine/web_context.h"

namespace engine {
namespace {

// A request between its arrival and the end of its answer. The body goes to the engine through one
// end of a socket pair (a pipe would raise SIGPIPE when the page gives up); the engine reads the
// other end as the response's stream.
struct Waiting {
  int owner = 0;
  WebKitURISchemeRequest* request = nullptr;  // held until its answer began
  int body_fd = -1;                           // our end, once the head went
  std::deque<std::string> queued;             // body not yet taken by the socket
  bool last = false;
  guint watch = 0;  // waits for room on body_fd
};

struct State {
  // (owner, scheme, domain) -> handler
  std::map<std::tuple<int, std::string, std::string>, AnsweringHandler> pairs;
  std::set<std::string> schemes;  // registered with the engine, for good: it cannot take one back
  std::map<uint64_t, Waiting> waiting;
  uint64_t next_id = 0;
};

State& Answering() {
  static State state;
  return state;
}

void FinishError(WebKitURISchemeRequest* request, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Ends a request: its stream ends (cut short unless the body was whole), or it fails.
void End(uint64_t id, const std::string& failure) {
  auto it = Answering().waiting.find(id);
  if (it == Answering().waiting.end()) return;
  Waiting& w = it->second;
  if (w.request) {
    FinishError(w.request, failure.empty() ? "no answer" : failure);
    g_object_unref(w.request);
  }
  if (w.watch) g_source_remove(w.watch);
  if (w.body_fd >= 0) close(w.body_fd);
  Answering().waiting.erase(it);
}

gboolean OnRoom(gint, GIOCondition, gpointer data);

// Writes what the socket takes now; waits for room for the rest; ends the stream once all went.
void Flush(uint64_t id) {
  auto it = Answering().waiting.find(id);
  if (it == Answering().waiting.end() || it->second.body_fd < 0) return;
  Waiting& w = it->second;
  while (!w.queued.empty()) {
    std::string& front = w.queued.front();
    ssize_t n = send(w.body_fd, front.data(), front.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!w.watch) w.watch = g_unix_fd_add(w.body_fd, G_IO_OUT, OnRoom, reinterpret_cast<gpointer>(id));
      return;
    }
    if (n <= 0) {  // the page gave the request up
      End(id, "");
      return;
    }
    front.erase(0, static_cast<size_t>(n));
    if (front.empty()) w.queued.pop_front();
  }
  if (w.last) End(id, "");
}

gboolean OnRoom(gint, GIOCondition, gpointer data) {
  auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data));
  auto it = Answering().waiting.find(id);
  if (it == Answering().waiting.end()) return G_SOURCE_REMOVE;
  it->second.watch = 0;
  Flush(id);
  return G_SOURCE_REMOVE;
}

BrowserRef BrowserOf(WebKitWebView* view) {
  if (!view) return nullptr;
  for (const auto& [id, browser] : LiveBrowsers()) {
    if (browser->impl()->view == view) return browser;
  }
  return nullptr;
}

void OnRequest(WebKitURISchemeRequest* request, gpointer) {
  BrowserRef browser = BrowserOf(webkit_uri_scheme_request_get_web_view(request));
  const int owner = browser ? browser->impl()->scheme_owner : 0;
  const std::string url = webkit_uri_scheme_request_get_uri(request);
  std::string scheme, host;
  client::SplitSchemeAndHost(url, &scheme, &host);
  State& s = Answering();
  auto pair = s.pairs.find({owner, scheme, host});
  if (pair == s.pairs.end()) pair = s.pairs.find({owner, scheme, ""});
  // Only the browsers of the host that registered the pair reach it.
  if (owner == 0 || pair == s.pairs.end()) {
    FinishError(request, "no host answers " + url);
    return;
  }
  AnsweredRequest asked;
  asked.id = ++s.next_id;
  asked.owner = owner;
  asked.browser_id = browser->GetIdentifier();
  asked.request = ReadSchemeRequest(request, url);
  Waiting& w = s.waiting[asked.id];
  w.owner = owner;
  w.request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  AnsweringHandler handler = pair->second;
  handler(asked);
}

// The schemes WebKit loads itself, or that the program uses: none of them can be a host's.
bool IsReserved(const std::string& scheme) {
  static const char* const kReserved[] = {"http",  "https",    "file", "data",   "about",  "blob",
                                          "javascript", "ws", "wss", "ftp", "webkit", "resource",
                                          client::kHeldScheme, client::kTestOriginScheme};
  for (const char* reserved : kReserved) {
    if (scheme == reserved) return true;
  }
  return scheme.empty();
}

}  // namespace

bool RegisterAnsweringScheme(int owner, const std::string& scheme, const std::string& domain,
                             AnsweringHandler handler) {
  std::string name = client::ToLowerAscii(client::ValidUtf8(scheme));
  if (IsReserved(name) || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") != std::string::npos) {
    return false;
  }
  std::string host = client::ToLowerAscii(client::ValidUtf8(domain));
  RunOnUIThread([owner, name, host, handler] {
    State& s = Answering();
    s.pairs[{owner, name, host}] = handler;
    if (!WebContext() || !s.schemes.insert(name).second) return;
    webkit_web_context_register_uri_scheme(WebContext(), name.c_str(), OnRequest, nullptr, nullptr);
    // The host's app is a site of its own, as a web server's would be: its
    // pages may fetch from it and load its scripts, and the same-origin policy,
    // where on, applies as for https.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(WebContext());
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  });
  return true;
}

void ClearAnsweringSchemes(int owner) {
  RunOnUIThread([owner] {
    State& s = Answering();
    std::erase_if(s.pairs, [owner](const auto& entry) { return std::get<0>(entry.first) == owner; });
    std::vector<uint64_t> gone;
    for (const auto& [id, w] : s.waiting) {
      if (w.owner == owner) gone.push_back(id);
    }
    for (uint64_t id : gone) End(id, "the host that answers this address has gone");
  });
}

namespace {

// The answer's start: from here on the page reads the body as it comes.
void Start(uint64_t id, int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  Waiting& w = Answering().waiting.at(id);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    End(id, "the program could not answer");
    return;
  }
  shutdown(fds[0], SHUT_WR);
  GInputStream* body = g_unix_input_stream_new(fds[0], TRUE);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, -1);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  SoupMessageHeaders* fields = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    std::string n = client::ValidUtf8(name), v = client::ValidUtf8(value);
    if (client::ToLowerAscii(n) == "content-type") webkit_uri_scheme_response_set_content_type(response, v.c_str());
    soup_message_headers_append(fields, n.c_str(), v.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, fields);
  webkit_uri_scheme_request_finish_with_response(w.request, response);
  g_object_unref(response);
  g_object_unref(body);
  g_object_unref(w.request);
  w.request = nullptr;
  w.body_fd = fds[1];
  Flush(id);
}

}  // namespace

void RespondHead(int owner, uint64_t id, int status, std::vector<std::pair<std::string, std::string>> headers) {
  RunOnUIThread([owner, id, status, headers = std::move(headers)] {
    auto it = Answering().waiting.find(id);
    if (it == Answering().waiting.end() || it->second.owner != owner || !it->second.request) return;
    Start(id, status, headers);
  });
}

void RespondData(int owner, uint64_t id, std::string bytes, bool last) {
  RunOnUIThread([owner, id, bytes = std::move(bytes), last]() mutable {
    auto it = Answering().waiting.find(id);
    if (it == Answering().waiting.end() || it->second.owner != owner) return;
    // A body with no head is a plain success.
    if (it->second.request) {
      Start(id, 200, {});
      it = Answering().waiting.find(id);
      if (it == Answering().waiting.end()) return;
    }
    Waiting& w = it->second;
    if (!bytes.empty()) w.queued.push_back(std::move(bytes));
    w.last = w.last || last;
    Flush(id);
  });
}

void RespondFail(int owner, uint64_t id, int error_code, const std::string& message) {
  RunOnUIThread([owner, id, error_code, message] {
    auto it = Answering().waiting.find(id);
    if (it == Answering().waiting.end() || it->second.owner != owner) return;
    End(id, (message.empty() ? std::string("the host failed the request") : client::ValidUtf8(message)) + " (" +
                std::to_string(error_code) + ")");
  });
}

}  // namespace engine
