/*
 * Keeps the registry of browser windows opened for hosts and stands between the hosts' commands
 * and the engine's browsers. A window is addressed by connection id and window id together;
 * commands look it up by that pair, act on its browser, and return false, send an error result or
 * do nothing when it is missing. Engine callbacks capture the ids they need and hop to the main
 * thread before they speak to the delegate, which carries results and events back to the host. A
 * window is registered after Init and leaves through OnRootWindowDestroyed, OnConnectionClosed,
 * QuitIfEmpty or the destructor. Message rules and early decision settings are kept beside the
 * registry under the same pair of ids and must go when the window goes.
 */
#include "browser/root_window_manager_impl.h"

#include <glib.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "browser/client_scheme_handler.h"
#include "browser/main_context.h"
#include "browser/main_message_loop.h"
#include "common/logging.h"
#include "common/origin.h"
#include "common/page_messages.h"
#include "common/string_util.h"
#include "engine/answering_schemes.h"
#include "platform/paths.h"

namespace client {

RootWindowManagerImpl::RootWindowManagerImpl(bool terminate_when_all_windows_closed,
                                             RootWindowManager::Delegate* delegate)
    : terminate_when_all_windows_closed_(terminate_when_all_windows_closed), delegate_(delegate) {}

// The registry is emptied before any window is abandoned, so a window that calls back into this
// object meanwhile finds no entry and cannot disturb the loop. The copy holds a reference to each
// window until the loop is over.
RootWindowManagerImpl::~RootWindowManagerImpl() {
  const std::vector<RootWindowRef> windows(root_windows_.begin(), root_windows_.end());
  root_windows_.clear();
  for (const RootWindowRef& window : windows) window->Abandon();
}

// Both ids must match, because window ids are the hosts' own: connections 3 and 5 may each have a
// window 1. A window that is already gone but still registered is returned too, so callers that
// need a live one check IsWindowGone() themselves or go through HostBrowser.
RootWindowRef RootWindowManagerImpl::FindRootWindow(int window_id, int connection_id) {
  for (const RootWindowRef& window : root_windows_) {
    if (window->GetWindowId() == window_id && window->GetConnectionId() == connection_id) return window;
  }
  return nullptr;
}

// Null stands for three cases alike: no such window, a window that is gone, and a window whose
// browser has not been made yet. ApplyControl looks again at the window where it must tell the
// last case from the others.
engine::BrowserRef RootWindowManagerImpl::HostBrowser(int connection_id, int window_id) {
  RootWindowRef window = FindRootWindow(window_id, connection_id);
  return window && !window->IsWindowGone() ? window->GetBrowser() : nullptr;
}

// For callers that know only the engine's browser id. Windows without a browser are passed over,
// so a window cannot be found this way before its browser exists.
RootWindowRef RootWindowManagerImpl::FindRootWindowForBrowser(int browser_id) {
  for (const RootWindowRef& window : root_windows_) {
    engine::BrowserRef browser = window->GetBrowser();
    if (browser && browser->GetIdentifier() == browser_id) return window;
  }
  return nullptr;
}

bool RootWindowManagerImpl::CreateRootWindow(int connection_id, const int& window_id, uint32_t host_window,
                                             const Rect& rect, const std::string& url,
                                             const std::string& query_function, const std::string& cancel_function,
                                             const int& dev_mode_enabled) {
  // The host gives edges, the engine wants a position and a size: left 10, top 20, right 810,
  // bottom 620 become x 10, y 20, width 800, height 600.
  engine::Rect bounds{rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top};
  engine::BrowserSettings settings;
  if (MainContext* context = MainContext::Get()) context->FillBrowserSettings(&settings);
  // The same connection id under which scheme handlers are registered and, in OnConnectionClosed,
  // cleared. It has to be in the settings before Init, which receives them.
  settings.scheme_owner = connection_id;
  RootWindowRef window = RootWindow::Create();
  window->Init(this, connection_id, window_id, host_window, bounds, settings, url, query_function, cancel_function,
               dev_mode_enabled);
  // Kept, it would refuse every command yet keep the program running after the host's last
  // browser closed; a host could pile up any number of them.
  if (window->IsWindowGone()) {
    TRELL_LOG(Warning) << "window " << window_id << " of host " << connection_id << ": " << host_window
                       << " is not a window; no browser made";
    return false;
  }
  OnRootWindowCreated(window);
  return true;
}

// Insertion goes through RunOnMainThread because the registry has no lock: the handlers that can
// be called elsewhere also move to the main thread before they read it.
void RootWindowManagerImpl::OnRootWindowCreated(RootWindowRef root_window) {
  RunOnMainThread([this, root_window] { root_windows_.insert(root_window); });
}

// True means only that the close was asked for. The window stays registered until
// OnRootWindowDestroyed reports its end, so its ids can still be found in between.
bool RootWindowManagerImpl::CloseRootWindow(int connection_id, const int& window_id) {
  RootWindowRef window = FindRootWindow(window_id, connection_id);
  if (!window) return false;
  window->Close(false);
  return true;
}

bool RootWindowManagerImpl::LoadUrl(int connection_id, const int& window_id, const std::string& url) {
  RootWindowRef window = FindRootWindow(window_id, connection_id);
  if (!window || window->IsWindowGone()) return false;
  // Stored before the browser is looked at, so a call that returns false for want of a browser has
  // still changed the window's reload URL.
  window->SetReloadUrl(url);
  engine::BrowserRef browser = window->GetBrowser();
  if (!browser) return false;
  browser->LoadURL(url);
  return true;
}

// rect must point to four ints. They are passed on in their order as they are, without the
// conversion from edges to a size that CreateRootWindow makes.
bool RootWindowManagerImpl::SetRootWindowRect(int connection_id, const int& window_id, const int rect[4]) {
  RootWindowRef window = FindRootWindow(window_id, connection_id);
  if (!window) return false;
  window->SetRect(rect[0], rect[1], rect[2], rect[3]);
  return true;
}

// True says that the code was known and a browser was there, not that the page moved: going back
// with no history behind it is reported no differently.
bool RootWindowManagerImpl::Navigate(int connection_id, const int& window_id, uint16_t code) {
  RootWindowRef window = FindRootWindow(window_id, connection_id);
  if (!window || window->IsWindowGone()) return false;
  engine::BrowserRef browser = window->GetBrowser();
  if (!browser) return false;
  switch (code) {
    case 1: browser->GoBack(); return true;
    case 2: browser->GoForward(); return true;
    case 3: return true;
    case 4: browser->Reload(); return true;
    case 5: browser->ReloadIgnoreCache(); return true;
    case 6: browser->StopLoad(); return true;
    default: return false;
  }
}

bool RootWindowManagerImpl::RegisterSchemeForConnection(int connection_id, const std::string& scheme,
                                                        const std::string& domain) {
  RegisterHostSchemeHandler(connection_id, scheme, domain);
  return true;
}

// The delegate is tested inside the task rather than before it, so the test and the call happen
// together on the main thread.
void RootWindowManagerImpl::RelaySchemeRequest(int connection_id, const std::string& url) {
  RunOnMainThread([this, connection_id, url] {
    if (delegate_) delegate_->NotifySchemeRequest(connection_id, url);
  });
}

// Reaches the page in one of two ways. With use_process_message the name and the argument travel
// as separate fields and no script text is built here; otherwise a call expression is put together
// and executed. True means handed to the browser: neither a missing function nor its return value
// is reported back.
bool RootWindowManagerImpl::CallPageFunction(int connection_id, const int& window_id, const std::string& function_name,
                                             const std::string& argument, const int& use_process_message) {
  RootWindowRef window = FindRootWindow(window_id, connection_id);
  if (!window || window->IsWindowGone()) return false;
  engine::BrowserRef browser = window->GetBrowser();
  if (!browser) return false;
  if (use_process_message) {
    browser->SendProcessMessage(PageMessageWriter(PageMessageKind::kInvokePageFunction)
                                    .SetString(PageField::kFunctionName, function_name)
                                    .SetString(PageField::kArgument, argument)
                                    .Take());
    return true;
  }
  // The function name is the host's own script text. The argument goes in as a string literal,
  // whatever it holds: inserted as it stands, a quote or a line break in it would break the call or
  // run as script of its own.
  std::string script = ValidUtf8(function_name);
  script += '(';
  // An empty argument gives a call without arguments: name onReady with no argument becomes
  // onReady(), not onReady(""). Over the process message the empty text is sent as a field all the
  // same.
  if (!argument.empty()) script += JavaScriptString(argument);
  script += ')';
  browser->ExecuteJavaScript(script, browser->GetURL(), 1);
  return true;
}

// Each request is meant to end in one NotifyScriptResult with the same request id, by which the
// host pairs the two. With no browser the result is sent at once, with browser id 0 and status 2;
// otherwise the engine's outcome, cast to int, is the status.
void RootWindowManagerImpl::EvaluateScript(int connection_id, const int& window_id, uint32_t request_id,
                                           const std::string& world, const std::string& script) {
  engine::BrowserRef browser = HostBrowser(connection_id, window_id);
  if (!browser) {
    if (delegate_) delegate_->NotifyScriptResult(connection_id, window_id, 0, request_id, 2, "no such browser");
    return;
  }
  // Read now and captured, so the callback can name the browser without another lookup, even if
  // the window has left the registry by the time the script ends.
  int browser_id = browser->GetIdentifier();
  browser->EvaluateJavaScript(
      script, world,
      [this, connection_id, window_id, browser_id, request_id](engine::Browser::ScriptOutcome outcome, std::string text) {
        RunOnMainThread([this, connection_id, window_id, browser_id, request_id, outcome, text = std::move(text)] {
          if (delegate_) {
            delegate_->NotifyScriptResult(connection_id, window_id, browser_id, request_id, static_cast<int>(outcome),
                                          text);
          }
        });
      });
}

void RootWindowManagerImpl::QueryCookie(int connection_id, const std::string& domain, int secure,
                                        const std::string& name, int request_id) {
  cur_cookie::QueryCookie(connection_id, domain, secure, name, request_id, this);
}

void RootWindowManagerImpl::StoreCookie(int connection_id, const std::string& domain, int secure, int httponly,
                                        const std::string& name, const std::string& value, const std::string& path,
                                        int has_expires, int64_t expires, int request_id) {
  // The expiry travels as two halves, an unsigned low one and a signed high one. 5000000000
  // becomes low 705032704 and high 1, since 1 * 4294967296 + 705032704 gives it back; -1 becomes
  // low 4294967295 and high -1. Shifting the unsigned copy keeps the sign out of the shift.
  auto bits = static_cast<uint64_t>(expires);
  cur_cookie::StoreCookie(connection_id, domain, secure, httponly, name, value, path, has_expires,
                          static_cast<uint32_t>(bits), static_cast<int32_t>(bits >> 32), request_id, this);
}

// A cookie that was not found is reported as well, through the found value, so the host's request
// does not stay open. The request id ties the result to the query.
void RootWindowManagerImpl::OnCookieQueryResult(int connection_id, const std::string& domain, const std::string& name,
                                                const std::string& value, int request_id, const int& found) {
  int result = found;
  RunOnMainThread([this, connection_id, domain, name, value, request_id, result] {
    if (delegate_) delegate_->NotifyCookieQueryResult(connection_id, domain, name, value, request_id, result);
  });
}

void RootWindowManagerImpl::OnCookieStoreResult(int connection_id, const std::string& domain, const std::string& name,
                                                const std::string& value, int request_id, const int& success) {
  int result = success;
  RunOnMainThread([this, connection_id, domain, name, value, request_id, result] {
    if (delegate_) delegate_->NotifyCookieStoreResult(connection_id, domain, name, value, request_id, result);
  });
}

// Takes down everything held for a host that has gone, on the main thread: a call from another
// thread posts itself over and returns before anything is done. Handlers, pending decisions and
// message rules go first, so nothing more is asked of the host while its windows close. Windows of
// other connections stay as they are.
void RootWindowManagerImpl::OnConnectionClosed(int connection_id, bool force) {
  MainMessageLoop* loop = MainMessageLoop::Get();
  if (!loop->IsMainThread()) {
    loop->PostTask([this, connection_id, force] { OnConnectionClosed(connection_id, force); });
    return;
  }
  engine::ClearSchemeHandlerFactories(connection_id);
  engine::ClearAnsweringSchemes(connection_id);
  // A host that goes answers nothing: what it was asked is decided as if nobody had been.
  engine::ForgetDecisionsOf(connection_id);
  message_origins_.ForgetConnection(connection_id);
  // Leaves without QuitIfEmpty, so a host that goes while no window is registered, for example one
  // that never opened any, does not end the program by this path.
  if (root_windows_.empty()) return;
  // A browser may finish closing inside Close() and take its window out of the registry: walk a
  // copy, and abandon only what is still registered.
  const std::vector<RootWindowRef> windows(root_windows_.begin(), root_windows_.end());
  for (const RootWindowRef& window : windows) {
    if (window->GetConnectionId() == connection_id) {
      // Close comes before Detach because Detach sets the connection id to 0. A window that
      // finishes closing inside Close() still reports its end under the host's real id.
      window->Close(force);
      window->Detach();
    }
  }
  // Detached windows have connection id 0 now; so have windows of no connection at all.
  for (const RootWindowRef& window : windows) {
    if (window->GetConnectionId() != connection_id && window->GetConnectionId() != 0) continue;
    // erase returns 0 for a window that already left the registry while it was closing; such a
    // window must not be abandoned as well.
    if (root_windows_.erase(window) == 0) continue;
    window->Abandon();
  }
  QuitIfEmpty();
}

void RootWindowManagerImpl::SetAppCaption(int connection_id, int window_id, int enabled) {
  if (RootWindowRef window = FindRootWindow(window_id, connection_id)) window->SetAppCaption(enabled);
}

// A request from a window that is not registered under this connection is dropped without a word
// to the host.
void RootWindowManagerImpl::RequestPopup(int connection_id, const std::string& url, const int& window_id,
                                         const int& browser_id) {
  if (FindRootWindow(window_id, connection_id) && delegate_) {
    delegate_->NotifyPopupRequested(connection_id, window_id, browser_id, url);
  }
}

// Developer-tools windows join the same registry as the hosts' windows, so closing and shutdown
// treat them alike; QuitIfEmpty tells them apart by IsPopup(). The window is also passed to its
// own InitAsPopup as a counted reference, next to the one the registry takes.
std::shared_ptr<engine::DevToolsClient> RootWindowManagerImpl::CreateRootWindowAsPopup(
    engine::DevToolsWindowSettings* settings) {
  RootWindowRef window = RootWindow::Create();
  std::shared_ptr<engine::DevToolsClient> client = window->InitAsPopup(this, settings, window);
  OnRootWindowCreated(window);
  return client;
}

// A page's call is either carried out here, for setAppCaption, or handed to the delegate with its
// four strings unread. Calls from other threads are posted over first, because the lookup needs
// the registry. A call from a window no longer registered is dropped.
void RootWindowManagerImpl::HandlePageCall(int connection_id, const int& window_id, const std::string& a0,
                                           const std::string& a1, const std::string& a2, const std::string& a3) {
  MainMessageLoop* loop = MainMessageLoop::Get();
  if (!loop->IsMainThread()) {
    int window = window_id;
    loop->PostTask([this, connection_id, window, a0, a1, a2, a3] { HandlePageCall(connection_id, window, a0, a1, a2, a3); });
    return;
  }
  if (a0 == "setAppCaption") {
    // Only the exact text "true" in a2 switches it on; "1", "True" or an empty string switch it
    // off. a1 and a3 play no part.
    SetAppCaption(connection_id, window_id, a2 == "true" ? 1 : 0);
    return;
  }
  RootWindowRef window = FindRootWindow(window_id, connection_id);
  if (window && delegate_) {
    delegate_->NotifyPageCall(window->GetConnectionId(), window_id, window->GetBrowserId(), a0, a1, a2, a3);
  }
}

namespace {

// The one way by which text from the host reaches a page's script. The browser must not be null;
// callers check. The id is sent as a signed int with the same bits, so 4294967295 travels as -1
// and the receiver has to convert it back. Plain messages carry id 0.
void DeliverToPage(const engine::BrowserRef& browser, TrellDeliveryKind kind, uint32_t request_id,
                   const std::string& text) {
  browser->SendProcessMessage(PageMessageWriter(PageMessageKind::kTrellDelivery)
                                  .SetInt(PageField::kDeliveryKind, static_cast<int>(kind))
                                  .SetInt(PageField::kRequestId, static_cast<int>(request_id))
                                  .SetString(PageField::kText, text)
                                  .Take());
}

}  // namespace

// Applies one control frame to the browser of the window it names. False means that there was no
// browser, or that the frame type is not one handled here. Only kSetDecisions may arrive before
// the browser exists; the other types are refused then, and the host has to send them again.
bool RootWindowManagerImpl::ApplyControl(int connection_id, const hostframe::FrameReader& frame) {
  using hostframe::Field;
  const int window_id = frame.GetI32(Field::kWindowId);
  engine::BrowserRef browser = HostBrowser(connection_id, window_id);
  // Capped at one hour, so 7200000 becomes 3600000. The cap also keeps the number inside the range
  // of int, where a large unsigned value could otherwise turn negative in the cast.
  const int timeout_ms = static_cast<int>(std::min(frame.GetU32(Field::kTimeoutMs), 3600000u));
  if (!browser && frame.type() == hostframe::kSetDecisions) {
    // Asked for right after the creation: the browser is on its way, and decides so from its start.
    RootWindowRef window = FindRootWindow(window_id, connection_id);
    if (!window || window->IsWindowGone()) return false;
    // A later frame replaces an earlier one. OnBrowserCreated applies the entry and removes it;
    // OnRootWindowDestroyed removes it if the browser never came.
    pending_decisions_[{connection_id, window_id}] = {frame.GetU32(Field::kDecisions), timeout_ms};
    return true;
  }
  if (!browser) return false;
  switch (frame.type()) {
    case hostframe::kSetZoom:
      // Within what the engine draws sensibly; 0 means "as made".
      browser->SetZoom(frame.GetU32(Field::kZoomPercent) == 0
                           ? 1.0
                           : std::clamp(frame.GetU32(Field::kZoomPercent), 10u, 1000u) / 100.0);
      return true;
    case hostframe::kSetUserAgent:
      browser->SetUserAgent(ValidUtf8(frame.GetText(Field::kUserAgent)));
      return true;
    case hostframe::kSetMuted:
      browser->SetMuted(frame.Get(Field::kMuted) != 0);
      return true;
    case hostframe::kSetVisible:
      browser->SetVisible(frame.Get(Field::kVisible) != 0);
      return true;
    case hostframe::kSetFocus:
      if (frame.Get(Field::kFocused) != 0) {
        browser->SetFocus(true);
      } else {
        browser->TakeFocus();
      }
      return true;
    case hostframe::kSetSameOrigin:
      browser->SetSameOrigin(frame.Get(Field::kSameOrigin) != 0);
      return true;
    case hostframe::kSetDecisions:
      browser->SetDecisions(frame.GetU32(Field::kDecisions), timeout_ms);
      return true;
    case hostframe::kPlaceFocus:
      // Only 2 gives false; every other value, 0 included, gives true.
      browser->PlaceFocus(frame.GetU32(Field::kDirection) != 2);
      return true;
    case hostframe::kSetAccelerators: {
      std::vector<std::string> accelerators;
      std::istringstream lines(ValidUtf8(frame.GetText(Field::kAccelerators)));
      // One accelerator per line, with either line ending: "Ctrl+T\r\n\r\nF5" gives Ctrl+T and F5.
      // Empty lines are skipped only after the carriage return is cut, as a blank line would
      // otherwise count as an entry. An empty text still calls SetAccelerators, with an empty
      // list.
      for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) accelerators.push_back(line);
      }
      browser->SetAccelerators(accelerators);
      return true;
    }
    default:
      return false;
  }
}

namespace {

std::string Base64(const std::string& bytes) {
  // GLib allocates the text and leaves it to the caller, so it is copied into the string and then
  // released with g_free.
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = text;
  g_free(text);
  return out;
}

std::string FromBase64(const std::string& text) {
  // Room for what the decoder may write, a whole group of three bytes more than the full groups of
  // four need: 8 characters reserve 9 bytes and decode to at most 6. The resize afterwards cuts to
  // the count actually written, so zero bytes inside the data survive.
  std::string out((text.size() / 4 + 1) * 3, '\0');
  // The decoder starts afresh on each call and nothing is carried over. Each text must therefore
  // be base64 complete in itself; a body sent in pieces is encoded piece by piece, not encoded
  // whole and then cut.
  gint state = 0;
  guint save = 0;
  out.resize(g_base64_decode_step(text.data(), text.size(), reinterpret_cast<guchar*>(out.data()), &state, &save));
  return out;
}

// "METHOD URL", a "Name: value" line per header, an empty line, the body in base64.
std::string RequestText(const engine::ResourceRequest& request) {
  std::string text = request.method + " " + request.url + "\r\n";
  for (const auto& [name, value] : request.headers) text += name + ": " + value + "\r\n";
  text += "\r\n";
  if (request.body) text += Base64(*request.body);
  // Repairs the URL and the headers, which may hold any bytes. The body is plain ASCII by now and
  // passes unchanged. A missing body and an empty one look the same: the text ends after the empty
  // line.
  return ValidUtf8(text);
}

// Splits at line feeds and then at the first colon, so "X: a:b" keeps the value "a:b". From "A:
// 1\r\nbad\n:x\nB:" come A with "1" and B with an empty value; the lines without a colon or
// without a name are skipped. Repeated names are kept, in order, which is why the result is a list
// of pairs and not a map.
std::vector<std::pair<std::string, std::string>> HeaderLines(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> headers;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // A last line without a line feed moves the position to the end of the text, which ends the
    // loop.
    at = end == std::string::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    size_t value = line.find_first_not_of(' ', colon + 1);
    headers.emplace_back(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
  }
  return headers;
}

}  // namespace

// Registers a scheme whose requests the host answers itself. Each request is turned into text
// where the engine calls, then passed on from the main thread, where the browser id can be turned
// into a window id. The host's answer comes back later through AnswerResource with the same
// request id.
bool RootWindowManagerImpl::RegisterAnsweringScheme(int connection_id, const std::string& scheme,
                                                    const std::string& domain) {
  return engine::RegisterAnsweringScheme(
      connection_id, scheme, domain, [this, connection_id](const engine::AnsweredRequest& asked) {
        // The request id on the wire is 32 bits; the engine's count of requests stays below that for
        // as long as a program runs in practice, and a stale id answers nothing.
        uint32_t request_id = static_cast<uint32_t>(asked.id);
        int browser_id = asked.browser_id;
        std::string text = RequestText(asked.request);
        RunOnMainThread([this, connection_id, browser_id, request_id, text = std::move(text)] {
          RootWindowRef window = FindRootWindowForBrowser(browser_id);
          if (!delegate_) return;
          // A request whose browser belongs to no registered window is still passed on, with
          // window id 0. When the delegate reports that it could not deliver it, the request is
          // failed here, since no answer would ever come and the load would keep waiting.
          if (!delegate_->NotifyResourceRequest(connection_id, window ? window->GetWindowId() : 0, browser_id,
                                                request_id, text)) {
            engine::RespondFail(connection_id, request_id, -2, "the host is not reading");
          }
        });
      });
}

// An answer is one head followed by data frames, or a failure. Each data frame says whether more
// follow: three pieces carry kMore 1, 1 and 0, and the 0 tells the engine that the body is
// complete. Other frame types are ignored.
void RootWindowManagerImpl::AnswerResource(int connection_id, const hostframe::FrameReader& frame) {
  using hostframe::Field;
  uint64_t id = frame.GetU32(Field::kRequestId);
  switch (frame.type()) {
    case hostframe::kResourceResponseHead:
      engine::RespondHead(connection_id, id, static_cast<int>(frame.GetU32(Field::kHttpStatus)),
                          HeaderLines(frame.GetText(Field::kHeaders)));
      break;
    case hostframe::kResourceResponseData:
      engine::RespondData(connection_id, id, FromBase64(frame.GetText(Field::kText)), frame.Get(Field::kMore) == 0);
      break;
    case hostframe::kResourceFail:
      engine::RespondFail(connection_id, id, frame.GetI32(Field::kErrorCode), frame.GetText(Field::kText));
      break;
    default:
      break;
  }
}

namespace {

// Why a file the host asked for is not written there, or empty. The program's working folder is its
// own: a relative path would land somewhere the host never looks.
std::string RefusedPath(const std::string& path) {
  // "out/a.png" and the empty path give a reason, "/tmp/a.png" gives none. Capture gives the empty
  // path a meaning of its own and must test for it separately; for PrintToPdf it is simply
  // refused.
  return !path.empty() && path[0] == '/' ? std::string() : "not an absolute path: " + path;
}

}  // namespace

// Takes a PNG of the window's browser and either writes it to path or, when path is empty, sends
// it back in the result. The status is 0 for success, 1 for a failure with its reason as text, and
// 2 when there is no browser. Every result carries the request id.
void RootWindowManagerImpl::Capture(int connection_id, const int& window_id, uint32_t request_id,
                                    const std::string& path) {
  engine::BrowserRef browser = HostBrowser(connection_id, window_id);
  if (!browser) {
    if (delegate_) delegate_->NotifyCaptureResult(connection_id, window_id, 0, request_id, 2, "no such browser");
    return;
  }
  int browser_id = browser->GetIdentifier();
  if (std::string refused = RefusedPath(path); !path.empty() && !refused.empty()) {
    if (delegate_) delegate_->NotifyCaptureResult(connection_id, window_id, browser_id, request_id, 1, refused);
    return;
  }
  browser->CapturePng([this, connection_id, window_id, browser_id, request_id, path](bool ok, std::string png) {
    RunOnMainThread([this, connection_id, window_id, browser_id, request_id, path, ok, png = std::move(png)] {
      if (!delegate_) return;
      if (!ok) {
        // On failure the callback's string goes out as the reason, so it is sent as it is and not
        // as base64.
        delegate_->NotifyCaptureResult(connection_id, window_id, browser_id, request_id, 1, png);
        return;
      }
      if (path.empty()) {
        // As base64: a frame's text is text to every reader (the Python module, trellctl's JSON).
        delegate_->NotifyCaptureResult(connection_id, window_id, browser_id, request_id, 0, Base64(png));
        return;
      }
      // WritePrivateFile returns an empty string when it succeeded and the reason when it did not.
      // The host gets the path back as the text of a success.
      std::string error = platform::WritePrivateFile(path, png);
      delegate_->NotifyCaptureResult(connection_id, window_id, browser_id, request_id, error.empty() ? 0 : 1,
                                     error.empty() ? path : error);
    });
  });
}

// Same status numbers as Capture, but a path is required, as the result never carries the document
// itself. The checks run in order of cost: browser, path, then the creation of the file, and each
// failure ends the request with one result.
void RootWindowManagerImpl::PrintToPdf(int connection_id, const int& window_id, uint32_t request_id,
                                       const std::string& path) {
  engine::BrowserRef browser = HostBrowser(connection_id, window_id);
  if (!browser) {
    if (delegate_) delegate_->NotifyPrintResult(connection_id, window_id, 0, request_id, 2, "no such browser");
    return;
  }
  int browser_id = browser->GetIdentifier();
  if (std::string refused = RefusedPath(path); !refused.empty()) {
    if (delegate_) delegate_->NotifyPrintResult(connection_id, window_id, browser_id, request_id, 1, refused);
    return;
  }
  // Made first, readable by the user alone: the printer writes into the file as it finds it.
  std::string error = platform::WritePrivateFile(path, "");
  if (!error.empty()) {
    if (delegate_) delegate_->NotifyPrintResult(connection_id, window_id, browser_id, request_id, 1, error);
    return;
  }
  browser->PrintToPdf(path, [this, connection_id, window_id, browser_id, request_id, path](bool ok, std::string error) {
    RunOnMainThread([this, connection_id, window_id, browser_id, request_id, path, ok, error] {
      if (delegate_) {
        delegate_->NotifyPrintResult(connection_id, window_id, browser_id, request_id, ok ? 0 : 1, ok ? path : error);
      }
    });
  });
}

// The result has no status number, so a missing browser is reported as browser id 0 with no
// matches. The engine's callback may bring its counts on another thread, hence the hop.
void RootWindowManagerImpl::FindInPage(int connection_id, const int& window_id, uint32_t request_id, uint32_t options,
                                       const std::string& text) {
  engine::BrowserRef browser = HostBrowser(connection_id, window_id);
  if (!browser) {
    if (delegate_) delegate_->NotifyFindResult(connection_id, window_id, 0, request_id, 0, 0);
    return;
  }
  int browser_id = browser->GetIdentifier();
  browser->Find(text, options, [this, connection_id, window_id, browser_id, request_id](int matches, int current) {
    RunOnMainThread([this, connection_id, window_id, browser_id, request_id, matches, current] {
      if (delegate_) delegate_->NotifyFindResult(connection_id, window_id, browser_id, request_id, matches, current);
    });
  });
}

// Reads the registry without posting itself over, unlike HandleFocusChanged, so it has to be
// called on the main thread. The same goes for HandleFocusLeaving, HandleDecisionRequest and
// HandleDownloadReport.
void RootWindowManagerImpl::HandleAccelerator(int connection_id, const int& window_id, const std::string& accelerator) {
  RootWindowRef window = FindRootWindow(window_id, connection_id);
  if (window && delegate_) delegate_->NotifyAccelerator(connection_id, window_id, window->GetBrowserId(), accelerator);
}

void RootWindowManagerImpl::HandleFocusChanged(int connection_id, const int& window_id, bool focused) {
  MainMessageLoop* loop = MainMessageLoop::Get();
  if (!loop->IsMainThread()) {
    int window = window_id;
    loop->PostTask([this, connection_id, window, focused] { HandleFocusChanged(connection_id, window, focused); });
    return;
  }
  RootWindowRef window = FindRootWindow(window_id, connection_id);
  if (window && delegate_) delegate_->NotifyFocusChanged(connection_id, window_id, window->GetBrowserId(), focused);
}

void RootWindowManagerImpl::HandleFocusLeaving(int connection_id, const int& window_id, bool forward) {
  RootWindowRef window = FindRootWindow(window_id, connection_id);
  if (window && delegate_) delegate_->NotifyFocusLeaving(connection_id, window_id, window->GetBrowserId(), forward);
}

// Puts a question of the engine to the host. If the delegate takes it, the reply comes later
// through AnswerDecision; if there is no window, no delegate or no delivery, the default answer is
// given at once so that the engine is not left waiting.
void RootWindowManagerImpl::HandleDecisionRequest(int connection_id, const int& window_id,
                                                  const engine::DecisionRequest& request) {
  RootWindowRef window = FindRootWindow(window_id, connection_id);
  if (!window || !delegate_ ||
      !delegate_->NotifyDecisionRequest(connection_id, window_id, window->GetBrowserId(), request)) {
    engine::AnswerDecision(connection_id, request.id, engine::DecisionAnswer::kDefault, "");
  }
}

void RootWindowManagerImpl::HandleDownloadReport(int connection_id, const int& window_id,
                                                 const engine::DownloadReport& report) {
  RootWindowRef window = FindRootWindow(window_id, connection_id);
  if (window && delegate_) delegate_->NotifyDownloadProgress(connection_id, window_id, window->GetBrowserId(), report);
}

// Settles a decision the host was asked about. Most answers go straight to the engine. kHostWindow
// instead makes a new browser in a window of the host and gives the engine no answer here, unless
// that fails, in which case the popup is refused.
void RootWindowManagerImpl::AnswerDecision(int connection_id, const hostframe::FrameReader& frame) {
  using hostframe::Field;
  uint64_t id = frame.GetU32(Field::kRequestId);
  uint32_t answer = frame.GetU32(Field::kAnswer);
  // Relies on kSaveDialog being the highest value of the enum: an answer added above it would be
  // turned into 0 here until this bound moves too. Without the check, a number from the wire would
  // be cast to a value the enum does not have.
  if (answer > static_cast<uint32_t>(engine::DecisionAnswer::kSaveDialog)) {
    TRELL_LOG(Warning) << "host " << connection_id << ": no such answer " << answer << " to decision " << id;
    answer = 0;
  }
  if (answer != static_cast<uint32_t>(engine::DecisionAnswer::kHostWindow)) {
    engine::AnswerDecision(connection_id, id, static_cast<engine::DecisionAnswer>(answer), frame.GetText(Field::kPath));
    return;
  }
  // The popup's own browser in the host's window; the page's new window opens in it once made.
  int window_id = frame.GetI32(Field::kWindowId);
  // An id that is in use would give two registry entries for one pair, and lookups would find only
  // one of them.
  if (FindRootWindow(window_id, connection_id)) {
    TRELL_LOG(Warning) << "host " << connection_id << ": window " << window_id << " has a browser already";
    engine::AnswerDecision(connection_id, id, engine::DecisionAnswer::kRefuse, "");
    return;
  }
  engine::BrowserSettings settings;
  if (MainContext* context = MainContext::Get()) context->FillBrowserSettings(&settings);
  settings.scheme_owner = connection_id;
  // Ties the new browser to the waiting popup request, which is why no AnswerDecision call follows
  // a successful Init.
  settings.opener_request = id;
  RootWindowRef window = RootWindow::Create();
  // No bounds and no URL are given: the content comes from the page's own new window, not from the
  // host. The last argument is dev_mode_enabled.
  window->Init(this, connection_id, window_id, frame.GetU32(Field::kParentWindow), engine::Rect{}, settings, "", "",
               "", 1);
  // No browser will come to settle the request, so it has to be refused here or the page's popup
  // would stay undecided.
  if (window->IsWindowGone()) {
    engine::AnswerDecision(connection_id, id, engine::DecisionAnswer::kRefuse, "");
    return;
  }
  OnRootWindowCreated(window);
}

// A message expects no reply, so it carries request id 0. Without a browser it is dropped, and the
// caller is not told.
void RootWindowManagerImpl::PostMessageToPage(int connection_id, const int& window_id, const std::string& json) {
  engine::BrowserRef browser = HostBrowser(connection_id, window_id);
  if (browser) DeliverToPage(browser, TrellDeliveryKind::kMessage, 0, json);
}

// request_id must be the one that HandlePageMessage passed on. If the browser has gone in the
// meantime, the answer is dropped, as there is no page left to wait for it.
void RootWindowManagerImpl::AnswerPageRequest(int connection_id, const int& window_id, uint32_t request_id,
                                              bool refused, const std::string& text) {
  engine::BrowserRef browser = HostBrowser(connection_id, window_id);
  if (browser) {
    DeliverToPage(browser, refused ? TrellDeliveryKind::kRefusal : TrellDeliveryKind::kAnswer, request_id, text);
  }
}

void RootWindowManagerImpl::SetMessageOrigins(int connection_id, const int& window_id, uint32_t rule,
                                              const std::string& origins) {
  // Rules are accepted only for a registered window. One stored for an unknown window would have
  // no OnRootWindowDestroyed to remove it and could later apply to a new window with the same id.
  if (!FindRootWindow(window_id, connection_id)) return;
  if (!message_origins_.Set(connection_id, window_id, rule, origins)) {
    TRELL_LOG(Warning) << "host " << connection_id << " set message rule " << rule << " for window " << window_id
                       << ", which this program does not know; the rule is unchanged";
  }
}

// Takes what a frame sends to its host. Request id 0 marks a plain message; any other id belongs
// to a request that waits for an answer, so each way out that still has a browser and a delegate
// either leaves the reply to the host or sends a refusal.
void RootWindowManagerImpl::HandlePageMessage(int connection_id, const int& window_id, uint32_t request_id,
                                              bool main_frame, const std::string& frame_url,
                                              const std::string& text) {
  MainMessageLoop* loop = MainMessageLoop::Get();
  if (!loop->IsMainThread()) {
    int window = window_id;
    loop->PostTask([this, connection_id, window, request_id, main_frame, frame_url, text] {
      HandlePageMessage(connection_id, window, request_id, main_frame, frame_url, text);
    });
    return;
  }
  engine::BrowserRef browser = HostBrowser(connection_id, window_id);
  if (!browser || !delegate_) return;
  // Checked on the main thread at the time of delivery, against both the sending frame's URL and
  // the page's present URL. The rule thus judges the page as it is now, which may have changed
  // since the frame sent its text.
  if (!message_origins_.Allows(connection_id, window_id, main_frame, frame_url, browser->GetURL())) {
    // The frame learns no more than that it may not: a message is dropped, a request refused.
    if (request_id != 0) {
      DeliverToPage(browser, TrellDeliveryKind::kRefusal, request_id, "trell: this frame may not message its host");
    }
    return;
  }
  // The host is told the frame's origin, not its full URL. The delegate is called first for plain
  // messages too; only the refusal after a failed delivery depends on the request id.
  if (!delegate_->NotifyPageMessage(connection_id, window_id, browser->GetIdentifier(), request_id, main_frame,
                                    OriginOf(frame_url), text) &&
      request_id != 0) {
    // A page's request is answered, also when its host cannot hear it.
    DeliverToPage(browser, TrellDeliveryKind::kRefusal, request_id, "trell: the host is not reading");
  }
}

void RootWindowManagerImpl::SetDeviceScaleFactorForBrowser(int browser_id, float scale) {
  if (RootWindowRef window = FindRootWindowForBrowser(browser_id)) window->SetDeviceScaleFactor(scale);
}

// Ends a window's life in the registry. What is kept under its ids is dropped first, so that a new
// window with the same ids starts without old rules. The delegate is told before the reference is
// released, while the ids can still be read from the window.
void RootWindowManagerImpl::OnRootWindowDestroyed(RootWindow* root_window) {
  message_origins_.Forget(root_window->GetConnectionId(), root_window->GetWindowId());
  pending_decisions_.erase({root_window->GetConnectionId(), root_window->GetWindowId()});
  if (delegate_) delegate_->OnRootWindowClosed(root_window->GetConnectionId(), root_window->GetWindowId());
  for (auto it = root_windows_.begin(); it != root_windows_.end(); ++it) {
    if (it->get() == root_window) {
      // The registry's reference may be the last: the window must outlive this call.
      RootWindowRef keep = *it;
      root_windows_.erase(it);
      // The task does nothing itself: it holds the reference, and the window can be freed only
      // when the loop has run and destroyed it, after the calls now on the stack have returned.
      // Leaving the loop at once is needed too, as erase has made the iterator invalid.
      MainMessageLoop::Get()->PostTask([keep] {});
      break;
    }
  }
  QuitIfEmpty();
}

// Ends the message loop once no host window is left. One host window among several developer-tools
// windows keeps the program running; an empty registry, or one with developer-tools windows only,
// stops it. Call it after a window has been removed, not before, or that window still counts.
void RootWindowManagerImpl::QuitIfEmpty() {
  if (!terminate_when_all_windows_closed_) return;
  // Developer-tools windows look into hosts' browsers; once no host window is left they have
  // nothing to show and must not keep the program alive.
  for (const RootWindowRef& window : root_windows_) {
    if (!window->IsPopup()) return;
  }
  const std::vector<RootWindowRef> popups(root_windows_.begin(), root_windows_.end());
  // Cleared before the windows are abandoned, for the same reason as in the destructor: a window
  // calling back must not change the set that is being walked.
  root_windows_.clear();
  for (const RootWindowRef& window : popups) window->Abandon();
  MainMessageLoop::Get()->Quit();
}

void RootWindowManagerImpl::OnBrowserCreated(int connection_id, const int& window_id, engine::BrowserRef browser) {
  // Decisions set before the browser existed are applied before the host hears of the browser, so
  // they are in force by the time it can send the next command. The entry is used once and
  // removed.
  if (auto pending = pending_decisions_.find({connection_id, window_id}); pending != pending_decisions_.end()) {
    browser->SetDecisions(pending->second.first, pending->second.second);
    pending_decisions_.erase(pending);
  }
  if (!delegate_) return;
  // The window handle is narrowed to 32 bits, the width in which CreateRootWindow takes a host's
  // window.
  delegate_->NotifyBrowserCreated(connection_id, window_id, browser->GetIdentifier(),
                                  static_cast<uint32_t>(browser->GetWindowHandle()));
}

// This and the handlers below pass the event to the delegate without looking in the registry and
// without changing threads. The caller supplies all the ids and must already be on the thread
// where the delegate may be called.
void RootWindowManagerImpl::OnFullscreenChanged(int connection_id, const int& window_id, const int& browser_id,
                                                bool fullscreen) {
  if (delegate_) delegate_->NotifyFullscreenChanged(connection_id, window_id, browser_id, fullscreen);
}

void RootWindowManagerImpl::OnTitleChanged(int connection_id, const int& window_id, const int& browser_id,
                                           const std::string& title) {
  if (delegate_) delegate_->NotifyTitleChanged(connection_id, window_id, browser_id, title);
}

void RootWindowManagerImpl::OnAddressChanged(int connection_id, const int& window_id, const int& browser_id,
                                             const std::string& url) {
  if (delegate_) delegate_->NotifyAddressChanged(connection_id, window_id, browser_id, url);
}

void RootWindowManagerImpl::OnLoadingStateChanged(int connection_id, const int& window_id, const int& browser_id,
                                                  bool is_loading, bool can_go_back, bool can_go_forward) {
  if (delegate_) {
    delegate_->NotifyLoadingStateChanged(connection_id, window_id, browser_id, is_loading, can_go_back,
                                         can_go_forward);
  }
}

// The phase and the error code are passed on uninterpreted; their meaning is settled between the
// caller and the delegate.
void RootWindowManagerImpl::OnLoadEvent(int connection_id, const int& window_id, const int& browser_id,
                                        const std::string& url, const int& load_phase, const int& error_code) {
  if (delegate_) delegate_->NotifyLoadEvent(connection_id, window_id, browser_id, url, load_phase, error_code);
}

}  // namespace client
