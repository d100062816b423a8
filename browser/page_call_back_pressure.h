// Holds a page back while its host reads more slowly than the page calls it: once the bytes
// queued for a host pass a mark, the direct channel the call came over is not read until the
// host has taken most of them. A host that has not caught up within kStallMs is no longer waited
// for, so that the transport's limit cuts it off as before and no web process buffers without
// end. Main thread only, and only where the page's call is delivered there (the default loop: with
// the multi-threaded loop the call reaches the main thread after its channel has been read on).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

typedef struct _GSource GSource;

namespace client {

class PageCallBackPressure {
 public:
  // Bytes queued for a host above which its pages are held, and to which they must fall.
  static constexpr uint32_t kHighMark = 1u << 20;
  static constexpr uint32_t kLowMark = 256u << 10;
  // How long a page is held for its host at most.
  static constexpr unsigned kStallMs = 2000;

  PageCallBackPressure() = default;
  ~PageCallBackPressure();
  PageCallBackPressure(const PageCallBackPressure&) = delete;
  PageCallBackPressure& operator=(const PageCallBackPressure&) = delete;

  // After a page's call was sent to the host on `connection_id`, during its delivery.
  void AfterPageCall(uint32_t connection_id);
  // The host's queue has fallen to the low mark, or the host has gone.
  void OnDrained(uint32_t connection_id);

 private:
  struct Held {
    std::vector<uint64_t> channels;
    GSource* timer = nullptr;
  };
  static int OnStallCheck(void* data);
  void CheckStall(uint32_t connection_id);
  static void ReleaseAll(Held& held);

  std::map<uint32_t, Held> held_;
  // Hosts that stopped reading while held; their pages are no longer held for them.
  std::map<uint32_t, bool> stalled_;
};

}  // namespace client
