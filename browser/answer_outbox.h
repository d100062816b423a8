// Answers too long for one frame (a script's value) go to their host in pieces no faster than the
// host takes them: all at once, a 10 MiB value would pass the transport's bound for a host and
// cut the host off. What waits is held here, on the main thread, until it went or its host did.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "zkcipc/host_frame.h"

typedef struct _GSource GSource;

namespace client {

class AnswerOutbox {
 public:
  // Bytes queued for a host above which no further piece goes for now.
  static constexpr uint32_t kHighMark = 1u << 20;
  // How often a host that is behind is looked at again.
  static constexpr unsigned kRetryMs = 5;
  // Bytes held for one host at most: past them a host has not read for long (pages are held back
  // while their host is behind, for a while), and what comes for it is dropped, not kept without end.
  static constexpr size_t kMaxHeld = 160u << 20;

  AnswerOutbox() = default;
  ~AnswerOutbox();
  AnswerOutbox(const AnswerOutbox&) = delete;
  AnswerOutbox& operator=(const AnswerOutbox&) = delete;

  // `head` is the answer's frame without its text (type, connection, window, request, status...);
  // the text goes in pieces of `piece_text`, `piece_more` set on all but the last, each cut where a
  // character ends. Answers to one host leave in the order given. With `bounded` (what a page sends
  // of itself, not what its host asked for), false when it was dropped: its host had kMaxHeld bytes
  // waiting.
  bool Send(hostframe::FrameWriter head, std::string text, bool bounded = false);

 private:
  struct Answer {
    hostframe::FrameWriter head;
    std::string text;
    size_t sent = 0;
  };
  struct Queue {
    std::deque<Answer> answers;
    size_t held = 0;  // text bytes not sent yet
  };
  // Sends what the host has room for; true when something is left.
  bool Pump(uint32_t connection_id, Queue& queue);
  static int OnRetry(void* data);

  std::map<uint32_t, Queue> waiting_;
  GSource* retry_ = nullptr;
};

}  // namespace client
