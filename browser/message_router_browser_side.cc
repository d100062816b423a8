/*
 * Carries queries from page script to registered handlers and their answers back to the page.
 * OnProcessMessageReceived offers a query to the handlers, and the first to accept it becomes the
 * owner of a pending entry, found again by browser id and query id. The handler answers through a
 * callback, which posts to the UI thread, where the entry is looked up and the reply sent.
 * Cancelling, navigation and closing remove entries, so a late answer finds nothing and is
 * dropped. The pending map is shared by all these paths and belongs to the UI thread.
 */
#include "browser/message_router_browser_side.h"

#include "common/page_messages.h"

namespace client {
namespace {

// Queries one page may have outstanding at once.
constexpr size_t kMaxPendingQueriesPerPage = 1000;

}  // namespace

// One accepted query that is not yet finished. context_id and request_id are the page's own
// numbers and go back in each reply, while the key in the map is the query id made on this side.
// The handler is not owned, so it must stay alive while it has entries here.
struct CefMessageRouterBrowserSide::PendingQuery {
  RouterBrowserRef browser;
  int64_t frame_id = 0;
  int context_id = 0;
  int request_id = 0;
  bool persistent = false;
  std::shared_ptr<CallbackImpl> callback;
  Handler* handler = nullptr;
};

// The answering end that a handler holds. It keeps ids instead of a pointer to the pending entry,
// since the entry may be cancelled while the handler is still working.
class CefMessageRouterBrowserSide::CallbackImpl : public Callback,
                                                  public std::enable_shared_from_this<CallbackImpl> {
 public:
  CallbackImpl(std::shared_ptr<CefMessageRouterBrowserSide> router, int browser_id, int64_t query_id, bool persistent)
      : router_(std::move(router)), browser_id_(browser_id), query_id_(query_id), persistent_(persistent) {}

  void Success(const std::string& response) override {
    auto router = router_.lock();
    if (!router) return;
    if (!router->OnUIThread()) {
      auto self = shared_from_this();
      // Capturing self keeps the callback alive until the task runs, even if the handler lets go
      // of it right away.
      router->PostUITask([self, response] { self->Success(response); });
      return;
    }
    int browser_id = browser_id_;
    int64_t query_id = query_id_;
    // Posted even when already on the UI thread, because a handler may answer from inside OnQuery,
    // before its entry is in the map. A direct call would then find no query and lose the answer.
    // This relies on PostUITask deferring the task instead of running it at once.
    router->PostUITask([router, browser_id, query_id, response] { router->AnswerSuccess(browser_id, query_id, response); });
    // A one-shot callback is used up here, so a second Success or Failure finds no router. A
    // persistent one stays attached for further responses.
    if (!persistent_) Detach();
  }

  void Failure(int error_code, const std::string& error_message) override {
    auto router = router_.lock();
    if (!router) return;
    if (!router->OnUIThread()) {
      auto self = shared_from_this();
      router->PostUITask([self, error_code, error_message] { self->Failure(error_code, error_message); });
      return;
    }
    int browser_id = browser_id_;
    int64_t query_id = query_id_;
    router->PostUITask([router, browser_id, query_id, error_code, error_message] {
      router->AnswerFailure(browser_id, query_id, error_code, error_message);
    });
    // Persistent callbacks are detached too: a failure ends the query, and AnswerFailure removes
    // its entry whatever its kind.
    Detach();
  }

  // UI thread: later calls do nothing.
  void Detach() { router_.reset(); }

 private:
  // Weak: a pending query holds its callback, and the router must not be kept alive by it.
  std::weak_ptr<CefMessageRouterBrowserSide> router_;
  const int browser_id_;
  const int64_t query_id_;
  const bool persistent_;
};

// Returns null for an invalid config. The router has to be owned by a shared_ptr, because
// shared_from_this is used for callbacks and posted tasks.
std::shared_ptr<CefMessageRouterBrowserSide> CefMessageRouterBrowserSide::Create(const CefMessageRouterConfig& config,
                                                                                Threading threading) {
  if (!config.IsValid()) return nullptr;
  return std::shared_ptr<CefMessageRouterBrowserSide>(new CefMessageRouterBrowserSide(config, std::move(threading)));
}

CefMessageRouterBrowserSide::CefMessageRouterBrowserSide(const CefMessageRouterConfig& config, Threading threading)
    : config_(config), threading_(std::move(threading)) {}

// False when the handler is already registered; the second argument is ignored. The set is ordered
// by pointer value, so handlers are not asked in the order they were added.
bool CefMessageRouterBrowserSide::AddHandler(Handler* handler, bool) { return handlers_.insert(handler).second; }

bool CefMessageRouterBrowserSide::RemoveHandler(Handler* handler) {
  if (handlers_.erase(handler) == 0) return false;
  // Erasing first keeps new queries away from the handler while its old ones are cancelled. Off
  // the UI thread the cancelling is only posted and still calls OnQueryCanceled, so the handler
  // must live until that task has run.
  CancelPendingFor(nullptr, handler, true);
  return true;
}

void CefMessageRouterBrowserSide::CancelPending(RouterBrowserRef browser, Handler* handler) {
  CancelPendingFor(std::move(browser), handler, true);
}

// Reads the map on the calling thread without posting, unlike CancelPendingFor, so call it on the
// UI thread.
int CefMessageRouterBrowserSide::GetPendingCount(RouterBrowserRef browser, Handler* handler) {
  if (pending_queries_.empty()) return 0;
  // Id 0 stands for all browsers, as it does in CancelPendingFor.
  int browser_id = browser ? browser->GetIdentifier() : 0;
  if (!handler) return static_cast<int>(pending_queries_.size(browser_id));
  int count = 0;
  pending_queries_.FindAll(browser_id, [&](int, const int64_t&, PendingQuery* query, bool*) {
    count += query->handler == handler;
    return true;
  });
  return count;
}

// The page is going away, so only the handlers are told and no failure is sent to it.
void CefMessageRouterBrowserSide::OnBeforeClose(RouterBrowserRef browser) { CancelPendingFor(browser, nullptr, false); }

void CefMessageRouterBrowserSide::OnRenderProcessTerminated(RouterBrowserRef browser) {
  CancelPendingFor(browser, nullptr, false);
}

// A main frame navigation replaces the page and ends the browser's queries; a sub-frame navigation
// leaves them all pending.
void CefMessageRouterBrowserSide::OnBeforeBrowse(RouterBrowserRef browser, bool is_main_frame) {
  if (is_main_frame) CancelPendingFor(browser, nullptr, false);
}

void CefMessageRouterBrowserSide::SendFailure(RouterBrowser& browser, const std::string& name, int context_id,
                                              int request_id, int error_code, const std::string& error_message) {
  browser.SendProcessMessage(PageMessageWriter(PageMessageKind::kQueryFailure, name)
                                 .SetInt(PageField::kContextId, context_id)
                                 .SetInt(PageField::kRequestId, request_id)
                                 .SetBool(PageField::kSucceeded, false)
                                 .SetInt(PageField::kErrorCode, error_code)
                                 .SetString(PageField::kErrorMessage, error_message)
                                 .Take());
}

bool CefMessageRouterBrowserSide::OnProcessMessageReceived(RouterBrowserRef browser, const ProcessMessage& message) {
  if (message.name == config_.js_query_function) {
    PageMessageReader query(PageMessageKind::kQuery, message.args);
    // A message without this field is consumed without an answer: true means the message was meant
    // for this router, not that it was valid.
    if (!query.Has(PageField::kPersistent)) return true;
    // The low half is cast to unsigned so that it is not sign-extended over the high half. With
    // high 1 and low -1 the result is 0x1FFFFFFFF; without the cast it would be -1.
    int64_t frame_id = (static_cast<int64_t>(query.GetInt(PageField::kFrameIdHigh)) << 32) |
                       static_cast<uint32_t>(query.GetInt(PageField::kFrameIdLow));
    int context_id = query.GetInt(PageField::kContextId);
    int request_id = query.GetInt(PageField::kRequestId);
    std::string request = query.GetString(PageField::kRequest);
    bool persistent = query.GetBool(PageField::kPersistent);
    // A page that asks without end (persistent queries stay until cancelled) is refused past a
    // bound, as when nobody takes the query, and before any handler acts on it.
    if (handlers_.empty() || pending_queries_.size(browser->GetIdentifier()) >= kMaxPendingQueriesPerPage) {
      // With 1000 queries pending for this browser, the next one ends here, and the page gets the
      // cancel code instead of waiting forever.
      SendFailure(*browser, config_.js_query_function, context_id, request_id, kQueryCanceledCode,
                  kQueryCanceledText);
      return true;
    }
    int64_t query_id = query_ids_.GetNextId();
    auto callback = std::make_shared<CallbackImpl>(shared_from_this(), browser->GetIdentifier(), query_id, persistent);
    // A copy: a handler may add or remove handlers while it is asked.
    std::set<Handler*> handlers = handlers_;
    Handler* taker = nullptr;
    // The first handler to return true takes the query and the rest are not asked.
    for (Handler* handler : handlers) {
      if (handler->OnQuery(browser, frame_id, query_id, request, persistent, callback)) {
        taker = handler;
        break;
      }
    }
    if (taker) {
      auto query = std::make_unique<PendingQuery>();
      *query = {browser, frame_id, context_id, request_id, persistent, callback, taker};
      // The entry is added only after OnQuery has returned, which is why answers are posted and
      // not delivered directly.
      pending_queries_.Add(browser->GetIdentifier(), query_id, std::move(query));
    } else {
      // A handler that declined may have kept the callback. Detaching makes it inert, so the page
      // gets just the failure below.
      callback->Detach();
      SendFailure(*browser, config_.js_query_function, context_id, request_id, kQueryCanceledCode,
                  kQueryCanceledText);
    }
    return true;
  }
  if (message.name == config_.js_cancel_function) {
    PageMessageReader cancel(PageMessageKind::kQueryCancel, message.args);
    if (!cancel.Has(PageField::kRequestId)) return true;
    int context_id = cancel.GetInt(PageField::kContextId);
    int request_id = cancel.GetInt(PageField::kRequestId);
    pending_queries_.FindAll(
        browser->GetIdentifier(),
        [&](int, const int64_t&, PendingQuery* query, bool* remove) {
          // Request id 0 cancels the whole context: context 4 with request 0 removes all of that
          // context's queries, while context 4 with request 9 removes that one and stops the
          // search.
          if (query->context_id != context_id || (request_id != 0 && query->request_id != request_id)) return true;
          *remove = true;
          return request_id == 0;  // one match is all a specific request can have
        },
        [&](int, const int64_t& query_id, std::unique_ptr<PendingQuery> query) {
          // The page asked for this itself, so it is sent no failure.
          CancelQuery(query_id, std::move(query), false);
        });
    return true;
  }
  return false;
}

// Takes an entry already removed from the map, so an answer the handler gives from inside
// OnQueryCanceled finds no query and goes nowhere.
void CefMessageRouterBrowserSide::CancelQuery(int64_t query_id, std::unique_ptr<PendingQuery> query,
                                              bool notify_renderer) {
  if (notify_renderer) {
    SendFailure(*query->browser, config_.js_query_function, query->context_id, query->request_id, kQueryCanceledCode,
                kQueryCanceledText);
  }
  query->handler->OnQueryCanceled(query->browser, query->frame_id, query_id);
  query->callback->Detach();
}

void CefMessageRouterBrowserSide::CancelPendingFor(RouterBrowserRef browser, Handler* handler, bool notify_renderer) {
  if (!OnUIThread()) {
    auto self = shared_from_this();
    // The task holds the router and the browser reference, so both last until it runs.
    PostUITask([self, browser, handler, notify_renderer] { self->CancelPendingFor(browser, handler, notify_renderer); });
    return;
  }
  if (pending_queries_.empty()) return;
  pending_queries_.FindAll(
      browser ? browser->GetIdentifier() : 0,
      [&](int, const int64_t&, PendingQuery* query, bool* remove) {
        *remove = !handler || query->handler == handler;
        // Continues through all entries, since one handler or browser can have many.
        return true;
      },
      [&](int, const int64_t& query_id, std::unique_ptr<PendingQuery> query) {
        CancelQuery(query_id, std::move(query), notify_renderer);
      });
}

void CefMessageRouterBrowserSide::AnswerSuccess(int browser_id, int64_t query_id, const std::string& response) {
  PendingQuery* query = pending_queries_.Find(browser_id, query_id);
  // The query may have been cancelled between the posting of the answer and this task.
  if (!query) return;
  // Owns a one-shot entry until the function ends, so that `query` stays valid while the reply is
  // built from it. A persistent entry remains in the map, and later responses carry the same
  // request id.
  std::unique_ptr<PendingQuery> removed;
  if (!query->persistent) removed = pending_queries_.Take(browser_id, query_id);
  query->browser->SendProcessMessage(PageMessageWriter(PageMessageKind::kQuerySuccess, config_.js_query_function)
                                         .SetInt(PageField::kContextId, query->context_id)
                                         .SetInt(PageField::kRequestId, query->request_id)
                                         .SetBool(PageField::kSucceeded, true)
                                         .SetString(PageField::kResponse, response)
                                         .Take());
}

void CefMessageRouterBrowserSide::AnswerFailure(int browser_id, int64_t query_id, int error_code,
                                                const std::string& error_message) {
  // Takes the entry even if it is persistent, so a failure is the last thing the page hears about
  // a query.
  std::unique_ptr<PendingQuery> query = pending_queries_.Take(browser_id, query_id);
  if (!query) return;
  SendFailure(*query->browser, config_.js_query_function, query->context_id, query->request_id, error_code,
              error_message);
}

}  // namespace client
