#include "sdk/pending_answers.h"

#include <algorithm>
#include <vector>

namespace trell {

PendingAnswers::~PendingAnswers() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    stopping_ = true;
    waiting_.clear();
  }
  changed_.notify_all();
  if (timer_.joinable()) timer_.join();
}

uint32_t PendingAnswers::NextId() {
  std::lock_guard<std::mutex> lock(lock_);
  uint32_t id = next_id_++;
  if (next_id_ == 0) next_id_ = 0x80000000u;
  return id;
}

bool PendingAnswers::Add(uint32_t answer_type, uint32_t request_id, std::chrono::milliseconds timeout,
                         Handler handler) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (stopping_) return false;
    auto [it, added] = waiting_.try_emplace({answer_type, request_id},
                                            Waiting{std::chrono::steady_clock::now() + timeout, std::move(handler)});
    if (!added) return false;
    if (!timer_.joinable()) timer_ = std::thread([this] { RunTimer(); });
  }
  changed_.notify_all();
  return true;
}

PendingAnswers::Handler PendingAnswers::Take(const Key& key) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = waiting_.find(key);
  if (it == waiting_.end()) return {};
  Handler handler = std::move(it->second.handler);
  waiting_.erase(it);
  return handler;
}

void PendingAnswers::End(uint32_t answer_type, uint32_t request_id, AnswerStatus status) {
  if (Handler handler = Take({answer_type, request_id})) handler(status, nullptr);
}

void PendingAnswers::Answer(const hostframe::FrameReader& frame) {
  const hostframe::FrameLayout* layout = frame.layout();
  if (!layout || layout->answers == 0) return;
  if (Handler handler = Take({frame.type(), frame.GetU32(hostframe::Field::kRequestId)})) {
    handler(AnswerStatus::kAnswered, &frame);
  }
}

void PendingAnswers::EndAll(AnswerStatus status) {
  std::map<Key, Waiting> ended;
  {
    std::lock_guard<std::mutex> lock(lock_);
    ended.swap(waiting_);
  }
  for (auto& [key, waiting] : ended) waiting.handler(status, nullptr);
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
      for (Handler& handler : expired) handler(AnswerStatus::kTimedOut, nullptr);
      lock.lock();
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
