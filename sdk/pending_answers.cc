/*
 * Keeps the handlers of commands that await an answer in one map, guarded by one mutex. An answer,
 * a failed send, a lost connection, the timer or Stop takes a wait out of the map under the lock,
 * so its handler is heard at most once. Handlers are called after the lock is released, because
 * they may call back in here. One thread, started by the first Add, sleeps until the nearest
 * deadline.
 */
#include "sdk/pending_answers.h"

#include <algorithm>
#include <vector>

namespace trell {

void PendingAnswers::Stop() {
  std::map<Key, Waiting> dropped;
  {
    std::lock_guard<std::mutex> lock(lock_);
    stopping_ = true;
    // Swapped out so that the handlers are destroyed outside the lock.
    dropped.swap(waiting_);
  }
  changed_.notify_all();
  if (!timer_.joinable()) return;
  // A thread cannot join itself, so when a timed-out handler leads here the timer is let go and
  // ends at its next look at `stopping_`.
  if (timer_.get_id() == std::this_thread::get_id()) {
    timer_.detach();
  } else {
    timer_.join();
  }
}

uint32_t PendingAnswers::NextId() {
  std::lock_guard<std::mutex> lock(lock_);
  uint32_t id = next_id_++;
  // After 0xFFFFFFFF the counter wraps to 0 and restarts in the upper half.
  if (next_id_ == 0) next_id_ = 0x80000000u;
  return id;
}

bool PendingAnswers::Add(uint32_t answer_type, uint32_t request_id, std::chrono::milliseconds timeout,
                         Handler handler) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (stopping_) return false;
    // A wait without end (milliseconds::max()) must not overflow into one that ended already.
    auto now = std::chrono::steady_clock::now();
    auto deadline = timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::time_point::max() - now)
                        ? std::chrono::steady_clock::time_point::max()
                        : now + timeout;
    // When the key is taken, the earlier wait stays as it is and the new handler is never called.
    auto [it, added] = waiting_.try_emplace({answer_type, request_id}, Waiting{deadline, std::move(handler), {}});
    if (!added) return false;
    if (!timer_.joinable()) timer_ = std::thread([this] { RunTimer(); });
  }
  // The new deadline may be sooner than the one the timer sleeps towards.
  changed_.notify_all();
  return true;
}

// Gives an empty handler when the wait already ended; callers test for that.
PendingAnswers::Handler PendingAnswers::Take(const Key& key) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = waiting_.find(key);
  if (it == waiting_.end()) return {};
  Handler handler = std::move(it->second.handler);
  waiting_.erase(it);
  return handler;
}

void PendingAnswers::End(uint32_t answer_type, uint32_t request_id, AnswerStatus status) {
  if (Handler handler = Take({answer_type, request_id})) handler(status, nullptr, nullptr);
}

void PendingAnswers::Answer(const hostframe::FrameReader& frame) {
  const hostframe::FrameLayout* layout = frame.layout();
  if (!layout || layout->answers == 0) return;
  Key key{frame.type(), frame.GetU32(hostframe::Field::kRequestId)};
  if (!layout->pieced) {
    if (Handler handler = Take(key)) handler(AnswerStatus::kAnswered, &frame, nullptr);
    return;
  }
  Handler handler;
  std::string joined;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = waiting_.find(key);
    if (it == waiting_.end()) return;
    // The wait stays in the map between pieces, and its deadline is not extended. If it runs out
    // midway, later pieces find no entry and are ignored.
    it->second.joined += frame.GetText(layout->piece_text);
    if (frame.Get(layout->piece_more) != 0) return;
    handler = std::move(it->second.handler);
    joined = std::move(it->second.joined);
    waiting_.erase(it);
  }
  handler(AnswerStatus::kAnswered, &frame, &joined);
}

void PendingAnswers::EndAll(AnswerStatus status) {
  std::map<Key, Waiting> ended;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Waits that a handler adds meanwhile go into the emptied map and are not ended here.
    ended.swap(waiting_);
  }
  for (auto& [key, waiting] : ended) waiting.handler(status, nullptr, nullptr);
}

void PendingAnswers::RunTimer() {
  std::unique_lock<std::mutex> lock(lock_);
  while (!stopping_) {
    auto now = std::chrono::steady_clock::now();
    std::vector<Handler> expired;
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->second.deadline <= now) {
        expired.push_back(std::move(it->second.handler));
        it = waiting_.erase(it);
      } else {
        next = std::min(next, it->second.deadline);
        ++it;
      }
    }
    if (!expired.empty()) {
      // Handlers run without the lock: they may ask again.
      lock.unlock();
      for (Handler& handler : expired) handler(AnswerStatus::kTimedOut, nullptr, nullptr);
      lock.lock();
      // The map and `stopping_` may have changed while unlocked, so everything is looked at
      // afresh.
      continue;
    }
    if (next == std::chrono::steady_clock::time_point::max()) {
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, next);
    }
  }
}

}  // namespace trell
