// With the engine on a thread of its own, a page's trell messages cross to the main thread as
// posted tasks: a page that sends faster than the main thread takes them would queue them there
// without end, and every other host's work would wait behind them. While too many wait, the direct
// channel they came over is not read (the web process's writes wait), until the main thread has
// caught up. With one thread the crossing is immediate and nothing is ever held.
#pragma once

#include <cstddef>

namespace client {

class PageMessageFlow {
 public:
  // Bytes waiting for the main thread above which the channel is held, and to which they must fall.
  static constexpr size_t kHighMark = 4u << 20;
  static constexpr size_t kLowMark = 1u << 20;
  // What a message costs besides its text.
  static constexpr size_t kOverhead = 256;

  // One message from its arrival (the engine's thread, while it is delivered) until it has been
  // handled or dropped (any thread).
  class Crossing {
   public:
    explicit Crossing(size_t bytes);
    ~Crossing();
    Crossing(const Crossing&) = delete;
    Crossing& operator=(const Crossing&) = delete;

   private:
    const size_t bytes_;
  };
};

}  // namespace client
