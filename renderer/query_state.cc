#include "renderer/query_state.h"

namespace client {

RendererQueryState::RendererQueryState(CefMessageRouterConfig config, Send send, ContextAlive context_alive)
    : config_(std::move(config)), send_(std::move(send)), context_alive_(std::move(context_alive)) {}

int RendererQueryState::SendQuery(int browser_id, int64_t frame_id, int context_id, const std::string& request,
                                  bool persistent, OnSuccess on_success, OnFailure on_failure) {
  int request_id = request_ids_.GetNextId();
  auto record = std::make_unique<PendingRequest>();
  *record = {persistent, std::move(on_success), std::move(on_failure)};
  pending_.Add(browser_id, {context_id, request_id}, std::move(record));
  send_(browser_id, {config_.js_query_function,
                     {Value::Int(static_cast<int>(static_cast<uint32_t>(frame_id))),
                      Value::Int(static_cast<int>(static_cast<uint64_t>(frame_id) >> 32)), Value::Int(context_id),
                      Value::Int(request_id), Value::String(request), Value::Bool(persistent)}});
  return request_id;
}

bool RendererQueryState::SendCancel(int browser_id, int context_id, int request_id) {
  if (request_id != 0) {
    if (!pending_.Take(browser_id, {context_id, request_id})) return false;
  } else {
    bool removed = false;
    pending_.FindAll(browser_id, [&](int, const Key& key, PendingRequest*, bool* remove) {
      *remove = key.first == context_id;
      removed |= *remove;
      return true;
    });
    if (!removed) return false;
  }
  send_(browser_id, {config_.js_cancel_function, {Value::Int(context_id), Value::Int(request_id)}});
  return true;
}

void RendererQueryState::OnResponse(int browser_id, const ListValue& args) {
  if (args.size() < 3) return;
  Key key{args[0].GetInt(), args[1].GetInt()};
  bool success = args[2].GetBool();
  PendingRequest* record = pending_.Find(browser_id, key);
  if (!record) return;
  std::unique_ptr<PendingRequest> removed;
  if (!success || !record->persistent) removed = pending_.Take(browser_id, key);
  bool alive = context_alive_(key.first);
  if (success) {
    if (alive && record->on_success) record->on_success(args.size() > 3 ? args[3].GetString() : std::string());
  } else {
    if (alive && record->on_failure) {
      record->on_failure(args.size() > 3 ? args[3].GetInt() : 0, args.size() > 4 ? args[4].GetString() : std::string());
    }
  }
}

int RendererQueryState::GetPendingCount(int browser_id, int context_id) {
  if (context_id == 0) return static_cast<int>(pending_.size(browser_id));
  int count = 0;
  pending_.FindAll(
      browser_id, [&](int, const Key& key, PendingRequest*, bool*) {
        count += key.first == context_id;
        return true;
      });
  return count;
}

}  // namespace client
