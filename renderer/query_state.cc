/*
 * Keeps the callbacks of queries in flight and matches answers to them. SendQuery files a record
 * under browser, context and request id, then sends the query; OnResponse finds the record by the
 * same ids and runs one of its callbacks. A record leaves on a failure, on a first success unless
 * persistent, or through SendCancel, which runs neither callback.
 */
#include "renderer/query_state.h"

#include "common/page_messages.h"

namespace client {

RendererQueryState::RendererQueryState(CefMessageRouterConfig config, Send send, ContextAlive context_alive)
    : config_(std::move(config)), send_(std::move(send)), context_alive_(std::move(context_alive)) {}

int RendererQueryState::SendQuery(int browser_id, int64_t frame_id, int context_id, const std::string& request,
                                  bool persistent, OnSuccess on_success, OnFailure on_failure) {
  int request_id = request_ids_.GetNextId();
  auto record = std::make_unique<PendingRequest>();
  *record = {persistent, std::move(on_success), std::move(on_failure)};
  // Filed before sending, so an answer that arrives during send_ already finds its record.
  pending_.Add(browser_id, {context_id, request_id}, std::move(record));
  // The 64-bit frame id travels as two 32-bit halves: 0x100000002 goes as low 2, high 1.
  send_(browser_id, PageMessageWriter(PageMessageKind::kQuery, config_.js_query_function)
                        .SetInt(PageField::kFrameIdLow, static_cast<int>(static_cast<uint32_t>(frame_id)))
                        .SetInt(PageField::kFrameIdHigh, static_cast<int>(static_cast<uint64_t>(frame_id) >> 32))
                        .SetInt(PageField::kContextId, context_id)
                        .SetInt(PageField::kRequestId, request_id)
                        .SetString(PageField::kRequest, request)
                        .SetBool(PageField::kPersistent, persistent)
                        .Take());
  return request_id;
}

bool RendererQueryState::SendCancel(int browser_id, int context_id, int request_id) {
  if (request_id != 0) {
    if (!pending_.Take(browser_id, {context_id, request_id})) return false;
  } else {
    bool removed = false;
    // Ids start above 0, so 0 is free to mean the whole context; one message carrying that 0 then
    // covers all the removed requests.
    pending_.FindAll(browser_id, [&](int, const Key& key, PendingRequest*, bool* remove) {
      *remove = key.first == context_id;
      removed |= *remove;
      return true;
    });
    if (!removed) return false;
  }
  send_(browser_id, PageMessageWriter(PageMessageKind::kQueryCancel, config_.js_cancel_function)
                        .SetInt(PageField::kContextId, context_id)
                        .SetInt(PageField::kRequestId, request_id)
                        .Take());
  return true;
}

void RendererQueryState::OnResponse(int browser_id, const ListValue& args) {
  // Both answers begin alike; what follows depends on which one it is.
  PageMessageReader answer(PageMessageKind::kQuerySuccess, args);
  if (!answer.Has(PageField::kSucceeded)) return;
  Key key{answer.GetInt(PageField::kContextId), answer.GetInt(PageField::kRequestId)};
  bool success = answer.GetBool(PageField::kSucceeded);
  PendingRequest* record = pending_.Find(browser_id, key);
  if (!record) return;
  // Holds a finished record until the callback returns, though the map no longer lists it.
  std::unique_ptr<PendingRequest> removed;
  if (!success || !record->persistent) removed = pending_.Take(browser_id, key);
  // For a context that is gone the callback is skipped, but a finished record has still been
  // dropped above.
  bool alive = context_alive_(key.first);
  if (success) {
    if (alive && record->on_success) record->on_success(answer.GetString(PageField::kResponse));
  } else {
    PageMessageReader failure(PageMessageKind::kQueryFailure, args);
    if (alive && record->on_failure) {
      record->on_failure(failure.GetInt(PageField::kErrorCode), failure.GetString(PageField::kErrorMessage));
    }
  }
}

int RendererQueryState::GetPendingCount(int browser_id, int context_id) {
  if (context_id == 0) return static_cast<int>(pending_.size(browser_id));
  int count = 0;
  pending_.FindAll(
      browser_id, [&](int, const Key& key, PendingRequest*, bool*) {
        // The comparison adds 1 for a match and 0 otherwise; the untouched remove flag leaves the
        // records in place.
        count += key.first == context_id;
        return true;
      });
  return count;
}

}  // namespace client
