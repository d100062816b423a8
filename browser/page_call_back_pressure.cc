#include "browser/page_call_back_pressure.h"

#include <glib.h>

#include "browser/ipc_srv_context.h"
#include "engine/engine.h"

namespace client {

namespace {

struct StallCheck {
  PageCallBackPressure* owner;
  uint32_t connection_id;
};

}  // namespace

PageCallBackPressure::~PageCallBackPressure() {
  // The program is going down: the timers go, and no held page is read into it any more.
  for (auto& [connection, held] : held_) {
    if (!held.timer) continue;
    g_source_destroy(held.timer);
    g_source_unref(held.timer);
  }
}

void PageCallBackPressure::AfterPageCall(uint32_t connection_id) {
  IPCSrvContext* link = IPCSrvContext::GetInstance();
  uint32_t queued = link->QueuedBytes(connection_id);
  if (queued < kHighMark) {
    stalled_.erase(connection_id);
    return;
  }
  if (stalled_.count(connection_id)) return;
  uint64_t channel = engine::HoldDeliveringChannel();
  if (!channel) return;
  Held& held = held_[connection_id];
  held.channels.push_back(channel);
  if (held.channels.size() > 1) return;
  // On the context that delivers the page's calls, which is this thread's.
  GSource* source = g_timeout_source_new(kStallMs);
  g_source_set_callback(
      source, reinterpret_cast<GSourceFunc>(&PageCallBackPressure::OnStallCheck), new StallCheck{this, connection_id},
      [](gpointer data) { delete static_cast<StallCheck*>(data); });
  GMainContext* context = g_main_context_ref_thread_default();
  g_source_attach(source, context);
  g_main_context_unref(context);
  held.timer = source;
  // The queue may have drained already; then nothing more would say so.
  if (!link->WatchDrain(connection_id, kLowMark)) OnDrained(connection_id);
}

void PageCallBackPressure::OnDrained(uint32_t connection_id) {
  auto it = held_.find(connection_id);
  if (it == held_.end()) return;
  Held held = std::move(it->second);
  held_.erase(it);
  ReleaseAll(held);
}

int PageCallBackPressure::OnStallCheck(void* data) {
  auto* check = static_cast<StallCheck*>(data);
  check->owner->CheckStall(check->connection_id);
  return G_SOURCE_CONTINUE;
}

void PageCallBackPressure::CheckStall(uint32_t connection_id) {
  auto it = held_.find(connection_id);
  if (it == held_.end()) return;
  // Not caught up in all that time (slow or not reading at all): the pages go on, and the host
  // meets the transport's limit. Waiting longer would only move the backlog into the web process,
  // which keeps everything a held page sends.
  IPCSrvContext::GetInstance()->UnwatchDrain(connection_id);
  stalled_[connection_id] = true;
  Held gone = std::move(it->second);
  held_.erase(it);
  ReleaseAll(gone);
}

void PageCallBackPressure::ReleaseAll(Held& held) {
  if (held.timer) {
    g_source_destroy(held.timer);
    g_source_unref(held.timer);
    held.timer = nullptr;
  }
  std::vector<uint64_t> channels = std::move(held.channels);
  held.channels.clear();
  for (uint64_t channel : channels) engine::ReleaseChannel(channel);
}

}  // namespace client
