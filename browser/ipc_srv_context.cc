#include "browser/ipc_srv_context.h"

#include <glib.h>

#include "browser/main_message_loop.h"
#include "zkcipc/host_frame.h"

namespace client {
namespace {

// Frames cut while the main loop serves the transport are dispatched where they are cut.
thread_local bool t_serving = false;

}  // namespace

IPCSrvContext* IPCSrvContext::GetInstance() {
  static IPCSrvContext* instance = new IPCSrvContext();  // lives until the process exits
  return instance;
}

void IPCSrvContext::OnPipeCreated(INamedPipe*) {}

void IPCSrvContext::OnPipeConnected(INamedPipe* pipe) {
  if (Delegate* d = delegate()) d->OnConnectionStateChanged(pipe->GetHandle(), 1);
}

int IPCSrvContext::OnPipeDisconnected(INamedPipe* pipe) {
  uint32_t id = pipe->GetHandle();
  if (server_) server_->RemovePipe(id);
  if (Delegate* d = delegate()) d->OnConnectionStateChanged(id, 0);
  CheckDrained(id, true);
  return 1;
}

int IPCSrvContext::OnDataSent(INamedPipe* pipe, const char*, uint32_t) {
  if (watching_.load(std::memory_order_acquire)) CheckDrained(pipe->GetHandle(), false);
  return 1;
}

void IPCSrvContext::CheckDrained(uint32_t connection_id, bool gone) {
  {
    std::lock_guard<std::mutex> lock(watch_lock_);
    auto it = watched_.find(connection_id);
    if (it == watched_.end()) return;
    if (!gone && server_ && server_->GetQueuedBytes(connection_id) > it->second) return;
    watched_.erase(it);
    watching_.store(!watched_.empty(), std::memory_order_release);
  }
  MainMessageLoop* loop = MainMessageLoop::Get();
  if (!loop) return;
  loop->PostTask([this, connection_id] {
    if (Delegate* d = delegate()) d->OnHostDrained(connection_id);
  });
}

void IPCSrvContext::UnwatchDrain(uint32_t connection_id) {
  std::lock_guard<std::mutex> lock(watch_lock_);
  watched_.erase(connection_id);
  watching_.store(!watched_.empty(), std::memory_order_release);
}

uint32_t IPCSrvContext::QueuedBytes(uint32_t connection_id) {
  return server_ ? server_->GetQueuedBytes(connection_id) : 0;
}

bool IPCSrvContext::WatchDrain(uint32_t connection_id, uint32_t low) {
  {
    std::lock_guard<std::mutex> lock(watch_lock_);
    watched_[connection_id] = low;
    watching_.store(true, std::memory_order_release);
  }
  // Checked after the watch is in place: a queue that drains meanwhile is heard either way.
  if (server_ && server_->FindPipe(connection_id) && QueuedBytes(connection_id) > low) return true;
  std::lock_guard<std::mutex> lock(watch_lock_);
  // Heard already by the worker (which posted the news) when the entry has gone.
  if (!watched_.erase(connection_id)) return true;
  watching_.store(!watched_.empty(), std::memory_order_release);
  return false;
}

uint32_t IPCSrvContext::OnDataReceived(INamedPipe* pipe, const char* data, uint32_t count) {
  return ScanFrames(pipe->GetHandle(), reinterpret_cast<const uint8_t*>(data), count);
}

int IPCSrvContext::OnPipeRelease(INamedPipe*) { return 1; }

uint32_t IPCSrvContext::ScanFrames(uint32_t connection_id, const uint8_t* p, uint32_t n) {
  // The frames of one read travel in one task: one hand-off instead of one per frame, and the
  // main thread still dispatches them one by one, in stream order.
  std::vector<std::vector<uint8_t>> frames;
  const auto kept = static_cast<uint32_t>(hostframe::ScanFrames(p, n, [&](std::span<const uint8_t> bytes) {
    std::vector<uint8_t>& frame = frames.emplace_back(bytes.begin(), bytes.end());
    hostframe::StoreU32(frame.data() + 8, connection_id);
  }));
  if (t_serving) {
    for (const auto& frame : frames) DispatchFrame(frame);
    return kept;
  }
  MainMessageLoop* loop = MainMessageLoop::Get();
  if (loop && !frames.empty()) {
    loop->PostTask([this, frames = std::move(frames)] {
      for (const auto& frame : frames) DispatchFrame(frame);
    });
  }
  return kept;
}

void IPCSrvContext::DispatchFrame(const std::vector<uint8_t>& frame) {
  uint32_t id = hostframe::LoadU32(frame.data() + 8);
  // A frame whose connection has gone meanwhile is dropped.
  if (!server_ || !server_->FindPipe(id)) return;
  if (Delegate* d = delegate()) d->OnHostCommand(frame);
}

bool IPCSrvContext::SendNow(uint32_t connection_id, const uint8_t* data, size_t size) {
  if (!server_) return false;
  return server_->SendToPipe(connection_id, reinterpret_cast<const char*>(data), static_cast<uint32_t>(size)) != 0;
}

bool IPCSrvContext::Send(uint32_t connection_id, const std::vector<uint8_t>& frame) {
  MainMessageLoop* loop = MainMessageLoop::Get();
  if (!loop || !loop->IsMainThread()) return SendNow(connection_id, frame.data(), frame.size());
  Gathered& gathered = gathered_[connection_id];
  if (!gathered.sent_this_turn) {
    gathered.sent_this_turn = true;
    MarkTurn();
    return SendNow(connection_id, frame.data(), frame.size());
  }
  gathered.bytes.insert(gathered.bytes.end(), frame.begin(), frame.end());
  if (gathered.bytes.size() < kGatherLimit) return true;
  bool sent = SendNow(connection_id, gathered.bytes.data(), gathered.bytes.size());
  gathered.bytes.clear();
  return sent;
}

void IPCSrvContext::EndTurn() {
  turn_pending_ = false;
  for (auto it = gathered_.begin(); it != gathered_.end();) {
    Gathered& entry = it->second;
    if (entry.bytes.empty()) {
      it = gathered_.erase(it);  // quiet this turn: nothing kept for it
      continue;
    }
    SendNow(it->first, entry.bytes.data(), entry.bytes.size());
    // A connection in a burst keeps its buffer's room, so that the next turn copies each frame once.
    entry.bytes.clear();
    entry.sent_this_turn = false;
    ++it;
  }
}

void IPCSrvContext::MarkTurn() {
  turn_pending_ = true;
  GMainContext* context = g_main_context_ref_thread_default();
  // A loop run anew (tests make several) gets a source of its own.
  if (turn_end_ && (g_source_is_destroyed(turn_end_) || g_source_get_context(turn_end_) != context)) {
    g_source_destroy(turn_end_);
    g_source_unref(turn_end_);
    turn_end_ = nullptr;
  }
  if (!turn_end_) {
    static GSourceFuncs funcs = {
        [](GSource*, gint* timeout) -> gboolean {
          *timeout = -1;
          return IPCSrvContext::GetInstance()->turn_pending_;
        },
        [](GSource*) -> gboolean { return IPCSrvContext::GetInstance()->turn_pending_; },
        [](GSource*, GSourceFunc, gpointer) -> gboolean {
          IPCSrvContext::GetInstance()->EndTurn();
          return G_SOURCE_CONTINUE;
        },
        nullptr, nullptr, nullptr};
    turn_end_ = g_source_new(&funcs, sizeof(GSource));
    g_source_set_name(turn_end_, "IPCSrvContext turn end");
    // Before the loop's other work, so that what was gathered is not held behind it.
    g_source_set_priority(turn_end_, G_PRIORITY_HIGH);
    g_source_attach(turn_end_, context);
  }
  g_main_context_unref(context);
}

namespace {

struct TransportSource {
  GSource base;
  IPCSrvContext* owner;
  int fd;
  gpointer tag;  // null while a loop runs inside the source's own dispatch
  bool dispatching;
};

gboolean CheckTransport(GSource* source) {
  auto* self = reinterpret_cast<TransportSource*>(source);
  return self->tag && g_source_query_unix_fd(source, self->tag) != 0;
}

}  // namespace

int IPCSrvContext::DispatchTransport(GSource* source, GSourceFunc, void*) {
  auto* self = reinterpret_cast<TransportSource*>(source);
  if (!self->tag) return G_SOURCE_CONTINUE;
  if (self->dispatching) {
    // A loop run while a host's frame is handled (a modal dialog, say) takes no further frames:
    // the transport is out of the poll set until the outer dispatch ends.
    g_source_remove_unix_fd(source, self->tag);
    self->tag = nullptr;
    return G_SOURCE_CONTINUE;
  }
  IPCSrvContext* owner = self->owner;
  self->dispatching = true;
  t_serving = true;
  int running = owner->server_ ? owner->server_->DispatchEvents() : 0;
  t_serving = false;
  self->dispatching = false;
  if (!running) {
    // Unless a handler stopped the link meanwhile, which let go of the source already.
    if (owner->transport_watch_ == source) {
      g_source_unref(source);
      owner->transport_watch_ = nullptr;
    }
    return G_SOURCE_REMOVE;
  }
  if (!self->tag && !g_source_is_destroyed(source)) self->tag = g_source_add_unix_fd(source, self->fd, G_IO_IN);
  return G_SOURCE_CONTINUE;
}

void IPCSrvContext::ServeOnMainLoop() {
  MainMessageLoop* loop = MainMessageLoop::Get();
  if (!loop) return;
  loop->PostTask([this] {
    if (transport_watch_ || !server_ || server_->GetEventFd() < 0) return;
    static GSourceFuncs funcs = {nullptr, CheckTransport, DispatchTransport, nullptr, nullptr, nullptr};
    transport_watch_ = g_source_new(&funcs, sizeof(TransportSource));
    auto* source = reinterpret_cast<TransportSource*>(transport_watch_);
    source->owner = this;
    source->fd = server_->GetEventFd();
    source->tag = g_source_add_unix_fd(transport_watch_, source->fd, G_IO_IN);
    source->dispatching = false;
    // At the default priority, like everything else on the loop: a host sending without pause must
    // not starve the engine, the posted tasks or the pages' channels.
    g_source_set_name(transport_watch_, "host link");
    // GLib keeps a source that may not recurse out of its poll set while it is dispatched, which
    // costs the loop two wake-ups per dispatch; the dispatch keeps a nested loop away instead.
    g_source_set_can_recurse(transport_watch_, TRUE);
    GMainContext* context = g_main_context_ref_thread_default();
    g_source_attach(transport_watch_, context);
    g_main_context_unref(context);
  });
}

void IPCSrvContext::Stop() {
  MainMessageLoop* loop = MainMessageLoop::Get();
  if (loop && loop->IsMainThread()) EndTurn();
  // Before the transport closes its descriptor, whose number may then be reused.
  if (transport_watch_) {
    g_source_destroy(transport_watch_);
    g_source_unref(transport_watch_);
    transport_watch_ = nullptr;
  }
  if (turn_end_) {
    g_source_destroy(turn_end_);
    g_source_unref(turn_end_);
    turn_end_ = nullptr;
  }
  set_delegate(nullptr);
  if (server_) server_->Stop();
}

}  // namespace client
