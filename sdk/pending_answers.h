// Commands that have an answer (a cookie query, a cookie store, ...): each asked one waits here, by
// its answer's type and request id, until its answer arrives, its time is up, or its connection goes.
// Which frame answers which comes from the protocol's declaration; the pairing is done here only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <mutex>
#include <thread>
#include <utility>

#include "trell/host.h"
#include "zkcipc/host_frame.h"

namespace trell {

class PendingAnswers {
 public:
  // `answer` is null unless status is kAnswered; then `joined` is the pieces' text when the answer
  // came in pieces (`answer` is the last piece), else null.
  using Handler =
      std::function<void(AnswerStatus status, const hostframe::FrameReader* answer, const std::string* joined)>;

  PendingAnswers() = default;
  ~PendingAnswers() { Stop(); }
  PendingAnswers(const PendingAnswers&) = delete;
  PendingAnswers& operator=(const PendingAnswers&) = delete;

  // A request id for a command that came without one; never 0, and apart from the small numbers
  // hosts pick for themselves.
  uint32_t NextId();
  // False when that answer is already awaited (the caller's id is in use).
  bool Add(uint32_t answer_type, uint32_t request_id, std::chrono::milliseconds timeout, Handler handler);
  // Ends one wait with `status` (the command could not be sent); nothing when it already ended.
  void End(uint32_t answer_type, uint32_t request_id, AnswerStatus status);
  // A received frame: when it answers a waiting command, that command's handler hears it, once its
  // last piece came. On the connection's thread.
  void Answer(const hostframe::FrameReader& frame);
  // The connection went: every wait ends with `status`.
  void EndAll(AnswerStatus status);
  // The host is going: waits still open are dropped unheard, and nothing is awaited after. Handlers
  // must not destroy the host (as no callback may).
  void Stop();

 private:
  using Key = std::pair<uint32_t, uint32_t>;
  struct Waiting {
    std::chrono::steady_clock::time_point deadline;
    Handler handler;
    std::string joined;  // the pieces so far
  };
  Handler Take(const Key& key);
  void RunTimer();

  std::mutex lock_;
  std::condition_variable changed_;
  std::map<Key, Waiting> waiting_;
  uint32_t next_id_ = 0x80000000u;
  bool stopping_ = false;
  std::thread timer_;  // started with the first wait
};

}  // namespace trell
