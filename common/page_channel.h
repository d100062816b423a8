// The direct channel between the program and one web process: a stream socket of their own that
// carries the bridge's messages, each tagged with the page it belongs to, beside the engine's
// messages. Both ends read it on their thread's GLib main context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/process_message.h"

typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;

namespace client {

// Engine-internal messages (the channel's hand-over among them) carry this prefix; the bridge's
// own messages never do.
inline constexpr char kEngineMessagePrefix[] = "trell-engine.";
inline bool IsEngineMessageName(const std::string& name) { return name.rfind(kEngineMessagePrefix, 0) == 0; }

// The web process asks for its channel (its reply carries the channel's end and identity), tells
// the program over the engine's messages that a page sends over the channel from now on, and
// the program answers the same way before it sends that page anything over the channel.
inline constexpr char kChannelRequestMessage[] = "trell-engine.channel-request";
inline constexpr char kChannelReplyMessage[] = "trell-engine.channel";
inline constexpr char kChannelJoinMessage[] = "trell-engine.channel-join";
inline constexpr char kChannelJoinedMessage[] = "trell-engine.channel-joined";
// Script the program runs in a page's main frame (code, source address), over the channel once the
// page is on it, so that it keeps its place among the bridge's messages.
inline constexpr char kEvaluateScriptMessage[] = "trell-engine.evaluate";

// A page tells the program which web process it is in each time it loads: the process's id of the
// program's own, given to it in its initialisation data under kWebProcessIdKey (a sandboxed
// process sees a pid of its own namespace, the same in every process), and one end of a socket the
// process made, whose peer credentials tell the program the process's real pid.
inline constexpr char kProcessReportMessage[] = "trell-engine.process";
inline constexpr char kWebProcessIdKey[] = "web-process-id";

// Bytes the program writes first on a channel it hands over, and names in its answer: the web
// process takes the end only when they are there. Pids do not tell, in a sandbox's namespace.
inline constexpr size_t kChannelTokenSize = 16;

// A frame larger than this ends the channel: neither end ever sends one.
inline constexpr uint32_t kMaxChannelFrame = 256u << 20;

struct ChannelFrame {
  uint64_t page_id = 0;
  ProcessMessage message;
};

// Wire form: u32 size of the rest, u64 page id, u32 name size, name, the typed list (little-endian).
void AppendChannelFrame(uint64_t page_id, const ProcessMessage& message, std::string* out);

enum class ChannelCut { kFrame, kNeedMore, kBroken };
// Cuts the first frame off `data`; `*used` is its size when one was cut.
ChannelCut CutChannelFrame(const uint8_t* data, size_t size, size_t* used, ChannelFrame* frame);

// One end of a channel, read and written on the main context of the thread that opened it; every
// call is made on that thread. Writes that the socket does not take at once wait in order for it.
class PageChannel : public std::enable_shared_from_this<PageChannel> {
 public:
  using OnFrame = std::function<void(ChannelFrame frame)>;
  using OnClosed = std::function<void()>;

  // Takes `fd`. The callbacks run from the main context, or inside Drain, and may close the
  // channel; after OnClosed nothing more is called.
  static std::shared_ptr<PageChannel> Open(int fd, OnFrame on_frame, OnClosed on_closed);
  ~PageChannel();
  PageChannel(const PageChannel&) = delete;
  PageChannel& operator=(const PageChannel&) = delete;

  // False, and nothing sent, once the channel is closed or broke on this send.
  bool Send(uint64_t page_id, const ProcessMessage& message);
  // Delivers every frame that has already arrived, now.
  void Drain();
  // Ends the channel without calling OnClosed.
  void Close();
  // While paused nothing more is read or delivered (Drain and the peer's going excepted): the
  // peer's writes wait in the socket and then in its own queue. Frames already read are
  // delivered on resuming.
  void SetPaused(bool paused);
  bool paused() const { return paused_; }
  bool is_open() const { return fd_ >= 0; }

  // Used by the main context's source.
  void OnReady(bool readable, bool writable, bool hung_up);

 private:
  PageChannel(int fd, OnFrame on_frame, OnClosed on_closed);
  // False when the channel broke.
  bool ReadAvailable();
  bool ReadFrames();
  // Delivers the whole frames already read; false when the stream is broken.
  bool DeliverBuffered();
  bool Held() const { return paused_ && !draining_; }
  int WatchedEvents() const;  // a GIOCondition
  void UpdateWatch();
  // Takes the descriptor out of the loop's poll set, or puts it back.
  void Mute(bool mute);
  void Handle(bool readable, bool writable, bool hung_up);
  bool Flush();
  void Fail();
  void WatchWritable(bool on);

  int fd_;
  OnFrame on_frame_;
  OnClosed on_closed_;
  GSource* source_ = nullptr;
  void* fd_tag_ = nullptr;
  std::string in_;
  size_t in_start_ = 0;
  std::string out_;
  size_t out_start_ = 0;
  bool watching_writable_ = false;
  bool reading_ = false;
  bool paused_ = false;
  bool draining_ = false;
  bool in_dispatch_ = false;
  bool muted_ = false;
};

}  // namespace client
