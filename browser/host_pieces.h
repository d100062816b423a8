// Joins the pieces of a host's texts that are longer than one frame (a message for a page, an
// answer to a page's request): a host sends one text's pieces one after the other, each with the
// frame's "more" flag set but the last. Main thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "zkcipc/host_frame.h"

namespace client {

class HostPieces {
 public:
  // A text longer than this is not joined: its pieces are dropped up to its last. Nor is one that
  // would take a host's unfinished texts together past kMaxPerHost (many texts begun, none ended).
  static constexpr size_t kMaxText = 64u << 20;
  static constexpr size_t kMaxPerHost = 2 * kMaxText;

  // True when `frame` (of a pieced layout) ends a text; `*text` is then the whole of it. False for a
  // piece with more to come, and for the last piece of a text that was too long.
  bool Add(const hostframe::FrameReader& frame, std::string* text);
  void ForgetConnection(uint32_t connection_id);

 private:
  // connection, frame type, window, request id
  using Key = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;
  struct Joining {
    std::string text;
    bool too_long = false;
  };
  std::map<Key, Joining> joining_;
  std::map<uint32_t, size_t> held_;  // bytes of unfinished texts, by connection
};

}  // namespace client
