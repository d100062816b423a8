#include "browser/page_message_flow.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/engine.h"

namespace client {

namespace {

std::atomic<size_t> g_waiting{0};
std::mutex g_lock;
std::vector<uint64_t> g_held;  // channels held for the main thread, under g_lock

}  // namespace

PageMessageFlow::Crossing::Crossing(size_t bytes) : bytes_(bytes + kOverhead) {
  // Under the lock with the release below: a release decided between the hold and its record
  // would leave the channel held for good.
  std::lock_guard<std::mutex> lock(g_lock);
  size_t waiting = g_waiting.fetch_add(bytes_) + bytes_;
  if (waiting <= kHighMark) return;
  if (uint64_t channel = engine::HoldDeliveringChannel()) g_held.push_back(channel);
}

PageMessageFlow::Crossing::~Crossing() {
  std::vector<uint64_t> release;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    size_t waiting = g_waiting.fetch_sub(bytes_) - bytes_;
    if (waiting > kLowMark) return;
    release.swap(g_held);
  }
  if (release.empty()) return;
  // Channels are the engine thread's.
  engine::RunOnUIThread([release] {
    for (uint64_t channel : release) engine::ReleaseChannel(channel);
  });
}

}  // namespace client
