#include "browser/answer_outbox.h"

#include <glib.h>

#include <algorithm>
#include <string_view>

#include "browser/ipc_srv_context.h"
#include "common/logging.h"

namespace client {

using hostframe::FrameReader;
using hostframe::FrameWriter;

AnswerOutbox::~AnswerOutbox() {
  if (!retry_) return;
  g_source_destroy(retry_);
  g_source_unref(retry_);
}

bool AnswerOutbox::Send(FrameWriter head, std::string text, bool bounded) {
  uint32_t connection_id = FrameReader(head.bytes()).connection_id();
  // Only a frame declared to come in pieces can carry a text of any length.
  TRELL_CHECK(FrameReader(head.bytes()).layout() && FrameReader(head.bytes()).layout()->pieced);
  Queue& queue = waiting_[connection_id];
  if (bounded && queue.held + text.size() > kMaxHeld && !queue.answers.empty()) return false;
  queue.held += text.size();
  queue.answers.push_back({std::move(head), std::move(text), 0});
  // Behind others of its host's: it goes when they went.
  if (queue.answers.size() > 1) return true;
  if (!Pump(connection_id, queue)) {
    waiting_.erase(connection_id);
    return true;
  }
  if (retry_) return true;
  retry_ = g_timeout_source_new(kRetryMs);
  g_source_set_callback(retry_, reinterpret_cast<GSourceFunc>(&AnswerOutbox::OnRetry), this, nullptr);
  // On the context of the thread that sends to hosts, which is this one.
  GMainContext* context = g_main_context_ref_thread_default();
  g_source_attach(retry_, context);
  g_main_context_unref(context);
  return true;
}

bool AnswerOutbox::Pump(uint32_t connection_id, Queue& queue) {
  std::deque<Answer>& answers = queue.answers;
  IPCSrvContext* link = IPCSrvContext::GetInstance();
  // What this turn sent is not queued yet (a turn's frames leave together at its end).
  uint64_t queued = link->QueuedBytes(connection_id);
  while (!answers.empty()) {
    Answer& answer = answers.front();
    const hostframe::FrameLayout* layout = FrameReader(answer.head.bytes()).layout();
    do {
      if (queued >= kHighMark) return true;
      size_t end = hostframe::PieceEnd(*layout, answer.text, answer.sent);
      FrameWriter piece = answer.head;
      piece.Set(layout->piece_more, end < answer.text.size() ? 1 : 0);
      piece.SetText(layout->piece_text, std::string_view(answer.text).substr(answer.sent, end - answer.sent));
      // A host that is gone takes nothing more: what waits for it goes too.
      if (!link->Send(connection_id, piece.bytes())) return false;
      queued += piece.bytes().size();
      queue.held -= end - answer.sent;
      answer.sent = end;
    } while (answer.sent < answer.text.size());
    answers.pop_front();
  }
  return false;
}

int AnswerOutbox::OnRetry(void* data) {
  auto* self = static_cast<AnswerOutbox*>(data);
  for (auto it = self->waiting_.begin(); it != self->waiting_.end();) {
    it = self->Pump(it->first, it->second) ? std::next(it) : self->waiting_.erase(it);
  }
  if (!self->waiting_.empty()) return G_SOURCE_CONTINUE;
  g_source_unref(self->retry_);
  self->retry_ = nullptr;
  return G_SOURCE_REMOVE;
}

}  // namespace client
