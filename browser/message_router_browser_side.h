#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "common/message_router_common.h"
#include "common/process_message.h"

namespace client {

// What the router needs of a browser: its identifier and a way to reach its web process.
class RouterBrowser {
 public:
  virtual ~RouterBrowser() = default;
  virtual int GetIdentifier() const = 0;
  virtual void SendProcessMessage(const ProcessMessage& message) = 0;
};
using RouterBrowserRef = std::shared_ptr<RouterBrowser>;

// The browser end of the query router: takes the pages' queries and cancels, offers them to its
// handlers and carries their answers back. Its state is touched on the engine's UI thread only.
class CefMessageRouterBrowserSide : public std::enable_shared_from_this<CefMessageRouterBrowserSide> {
 public:
  // Answers one query; callable from any thread, any number of times.
  class Callback {
   public:
    virtual ~Callback() = default;
    virtual void Success(const std::string& response) = 0;
    virtual void Failure(int error_code, const std::string& error_message) = 0;
  };

  class Handler {
   public:
    virtual ~Handler() = default;
    virtual bool OnQuery(RouterBrowserRef browser, int64_t frame_id, int64_t query_id, const std::string& request,
                         bool persistent, std::shared_ptr<Callback> callback) = 0;
    virtual void OnQueryCanceled(RouterBrowserRef, int64_t /*frame_id*/, int64_t /*query_id*/) {}
  };

  // How the router finds and reaches the UI thread.
  struct Threading {
    std::function<bool()> on_ui_thread;
    std::function<void(std::function<void()>)> post_ui_task;
  };

  // Null when the configuration lacks a function name.
  static std::shared_ptr<CefMessageRouterBrowserSide> Create(const CefMessageRouterConfig& config, Threading threading);

  bool AddHandler(Handler* handler, bool first);
  bool RemoveHandler(Handler* handler);
  // Cancels the pending queries of the browser and/or handler (either may be null), telling the page.
  void CancelPending(RouterBrowserRef browser, Handler* handler);
  int GetPendingCount(RouterBrowserRef browser, Handler* handler);
  // The browser's pending queries end without a word to the page.
  void OnBeforeClose(RouterBrowserRef browser);
  void OnRenderProcessTerminated(RouterBrowserRef browser);
  void OnBeforeBrowse(RouterBrowserRef browser, bool is_main_frame);
  bool OnProcessMessageReceived(RouterBrowserRef browser, const ProcessMessage& message);

  const CefMessageRouterConfig& config() const { return config_; }

  // Used by the callbacks, on the UI thread.
  void AnswerSuccess(int browser_id, int64_t query_id, const std::string& response);
  void AnswerFailure(int browser_id, int64_t query_id, int error_code, const std::string& error_message);
  bool OnUIThread() const { return threading_.on_ui_thread(); }
  void PostUITask(std::function<void()> task) { threading_.post_ui_task(std::move(task)); }

 private:
  struct PendingQuery;
  class CallbackImpl;

  CefMessageRouterBrowserSide(const CefMessageRouterConfig& config, Threading threading);
  void CancelPendingFor(RouterBrowserRef browser, Handler* handler, bool notify_renderer);
  void CancelQuery(int64_t query_id, std::unique_ptr<PendingQuery> query, bool notify_renderer);
  static void SendFailure(RouterBrowser& browser, const std::string& name, int context_id, int request_id,
                          int error_code, const std::string& error_message);

  const CefMessageRouterConfig config_;
  Threading threading_;
  IdGenerator<int64_t> query_ids_;
  std::set<Handler*> handlers_;
  BrowserInfoMap<int64_t, PendingQuery> pending_queries_;
};

}  // namespace client
