#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "common/message_router_common.h"
#include "common/process_message.h"
#include "renderer/query_state.h"

typedef struct _WebKitWebExtension WebKitWebExtension;
typedef struct _WebKitWebPage WebKitWebPage;
typedef struct _WebKitFrame WebKitFrame;
typedef struct _JSCContext JSCContext;

namespace client {

// The page end of the query router: installs cefQuery, cefQueryCancel and the four host bridge
// functions on every script context, and carries queries, cancels, answers and host-to-page
// calls. Runs on the web process's main thread.
class CefMessageRouterRendererSide {
 public:
  struct ContextHandler;

  static std::unique_ptr<CefMessageRouterRendererSide> Create(WebKitWebExtension* extension,
                                                              const CefMessageRouterConfig& config);
  ~CefMessageRouterRendererSide();

  // Pending requests of the page's context (or of all its contexts when `context` is null).
  int GetContextCount(WebKitWebPage* page, JSCContext* context);
  void OnContextCreated(WebKitWebPage* page, WebKitFrame* frame, JSCContext* context);
  void OnContextReleased(WebKitWebPage* page, WebKitFrame* frame, JSCContext* context);
  bool OnProcessMessageReceived(WebKitWebPage* page, const ProcessMessage& message);

  // Used by the installed functions.
  RendererQueryState& state() { return state_; }
  // Gives a context its id on its first query or cancel.
  int RegisterContext(JSCContext* context);
  void SendHostBridgeMessage(uint64_t page_id, const ListValue& args);

 private:
  CefMessageRouterRendererSide(WebKitWebExtension* extension, const CefMessageRouterConfig& config);
  void Send(uint64_t page_id, const ProcessMessage& message);
  // The program's own script (code, source address) in the page's main frame, as the engine runs it.
  void EvaluateScript(WebKitWebPage* page, const ListValue& args);
  void InvokePageFunction(WebKitWebPage* page, const ListValue& args);

  WebKitWebExtension* extension_;
  RendererQueryState state_;
  // Live contexts by id, for answers; each holds a reference to its context.
  std::map<int, JSCContext*> contexts_;
  // The handler of each context the router installed functions on, by context.
  std::map<JSCContext*, std::shared_ptr<ContextHandler>> handlers_;
  // The handler of each page's main-frame context, for host-to-page calls.
  std::map<uint64_t, std::shared_ptr<ContextHandler>> main_frame_handlers_;
};

}  // namespace client
