#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/message_router_common.h"
#include "common/process_message.h"

namespace client {

// The web-process end of the query router, apart from script: identifiers, pending requests,
// cancels and answers. Single-threaded, like the web process's main thread.
class RendererQueryState {
 public:
  using Send = std::function<void(int browser_id, const ProcessMessage& message)>;
  using ContextAlive = std::function<bool(int context_id)>;
  using OnSuccess = std::function<void(const std::string& response)>;
  using OnFailure = std::function<void(int error_code, const std::string& error_message)>;

  RendererQueryState(CefMessageRouterConfig config, Send send, ContextAlive context_alive);

  const CefMessageRouterConfig& config() const { return config_; }
  int NextContextId() { return context_ids_.GetNextId(); }

  // Returns the request id (never 0).
  int SendQuery(int browser_id, int64_t frame_id, int context_id, const std::string& request, bool persistent,
                OnSuccess on_success, OnFailure on_failure);
  // False, and nothing sent, when no such request is pending. Request id 0: every request of the
  // context.
  bool SendCancel(int browser_id, int context_id, int request_id);
  // A success or failure answer (its argument list) for one of the browser's requests.
  void OnResponse(int browser_id, const ListValue& args);
  // Pending requests of a context (0: of every context) of a browser (0: of every browser).
  int GetPendingCount(int browser_id, int context_id);

  IdGenerator<int>& request_ids_for_testing() { return request_ids_; }

 private:
  struct PendingRequest {
    bool persistent = false;
    OnSuccess on_success;
    OnFailure on_failure;
  };
  using Key = std::pair<int, int>;  // context id, request id

  CefMessageRouterConfig config_;
  Send send_;
  ContextAlive context_alive_;
  IdGenerator<int> context_ids_;
  IdGenerator<int> request_ids_;
  BrowserInfoMap<Key, PendingRequest> pending_;
};

}  // namespace client
