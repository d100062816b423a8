#include "common/page_channel.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "common/string_util.h"

namespace client {
namespace {

constexpr size_t kFrameHeader = 4 + 8 + 4;  // size, page id, name size

void PutU32(std::string* out, uint32_t v) {
  char bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(v >> (8 * i));
  out->append(bytes, 4);
}

uint32_t GetU32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

uint64_t GetU64(const uint8_t* p) { return uint64_t{GetU32(p)} | uint64_t{GetU32(p + 4)} << 32; }

struct ChannelSource {
  GSource base;
  PageChannel* channel;
  gpointer fd_tag;
};

gboolean Check(GSource* source) {
  auto* self = reinterpret_cast<ChannelSource*>(source);
  return self->fd_tag && g_source_query_unix_fd(source, self->fd_tag) != 0;
}

gboolean Dispatch(GSource* source, GSourceFunc, gpointer) {
  auto* self = reinterpret_cast<ChannelSource*>(source);
  if (!self->fd_tag) return G_SOURCE_CONTINUE;
  GIOCondition ready = g_source_query_unix_fd(source, self->fd_tag);
  self->channel->OnReady((ready & G_IO_IN) != 0, (ready & G_IO_OUT) != 0, (ready & (G_IO_HUP | G_IO_ERR)) != 0);
  return G_SOURCE_CONTINUE;
}

GSourceFuncs kChannelSourceFuncs = {nullptr, Check, Dispatch, nullptr, nullptr, nullptr};

}  // namespace

void AppendChannelFrame(uint64_t page_id, const ProcessMessage& message, std::string* out) {
  std::string list = EncodeList(message.args);
  PutU32(out, static_cast<uint32_t>(kFrameHeader - 4 + message.name.size() + list.size()));
  PutU32(out, static_cast<uint32_t>(page_id));
  PutU32(out, static_cast<uint32_t>(page_id >> 32));
  PutU32(out, static_cast<uint32_t>(message.name.size()));
  out->append(message.name);
  out->append(list);
}

ChannelCut CutChannelFrame(const uint8_t* data, size_t size, size_t* used, ChannelFrame* frame) {
  if (size < 4) return ChannelCut::kNeedMore;
  uint32_t rest = GetU32(data);
  if (rest < kFrameHeader - 4 || rest > kMaxChannelFrame) return ChannelCut::kBroken;
  if (size - 4 < rest) return ChannelCut::kNeedMore;
  uint32_t name_size = GetU32(data + 12);
  if (name_size > rest - (kFrameHeader - 4)) return ChannelCut::kBroken;
  frame->page_id = GetU64(data + 4);
  // Whatever the other process sent, what is read is UTF-8, as inside the list.
  frame->message.name = ValidUtf8(std::string_view(reinterpret_cast<const char*>(data + kFrameHeader), name_size));
  frame->message.args.clear();
  const uint8_t* list = data + kFrameHeader + name_size;
  if (!DecodeList(list, data + 4 + rest - list, &frame->message.args)) return ChannelCut::kBroken;
  *used = 4 + rest;
  return ChannelCut::kFrame;
}

std::shared_ptr<PageChannel> PageChannel::Open(int fd, OnFrame on_frame, OnClosed on_closed) {
  return std::shared_ptr<PageChannel>(new PageChannel(fd, std::move(on_frame), std::move(on_closed)));
}

PageChannel::PageChannel(int fd, OnFrame on_frame, OnClosed on_closed)
    : fd_(fd), on_frame_(std::move(on_frame)), on_closed_(std::move(on_closed)) {
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  fcntl(fd_, F_SETFD, FD_CLOEXEC);
  source_ = g_source_new(&kChannelSourceFuncs, sizeof(ChannelSource));
  auto* source = reinterpret_cast<ChannelSource*>(source_);
  source->channel = this;
  source->fd_tag = g_source_add_unix_fd(source_, fd_, static_cast<GIOCondition>(WatchedEvents()));
  fd_tag_ = source->fd_tag;
  // At the default priority, like the engine's own sources: a page that floods the channel must
  // not starve the program's loop (and the hosts' commands with it).
  g_source_set_name(source_, "PageChannel");
  // GLib keeps a source that may not recurse out of its poll set while it is dispatched, which
  // costs the loop two wake-ups per dispatch; OnReady keeps a nested loop away instead.
  g_source_set_can_recurse(source_, TRUE);
  GMainContext* context = g_main_context_ref_thread_default();
  g_source_attach(source_, context);
  g_main_context_unref(context);
}

PageChannel::~PageChannel() { Close(); }

void PageChannel::Close() {
  if (source_) {
    g_source_destroy(source_);
    g_source_unref(source_);
    source_ = nullptr;
  }
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  out_.clear();
  out_start_ = 0;
}

void PageChannel::Fail() {
  if (fd_ < 0) return;
  Close();
  if (on_closed_) on_closed_();
}

bool PageChannel::Send(uint64_t page_id, const ProcessMessage& message) {
  if (fd_ < 0) return false;
  size_t before = out_.size() - out_start_;
  AppendChannelFrame(page_id, message, &out_);
  // Written at once: what the program hears from a page must not wait behind the engine's own
  // messages (a navigation's commit drains the channel first), so nothing is held back here.
  if (before > 0) return true;  // the socket was full: the frame waits its turn
  auto self = shared_from_this();
  size_t size = out_.size();
  if (!Flush()) {
    // Nothing of it reached the peer: the caller may still send it another way.
    if (out_start_ == 0 && size == out_.size()) {
      Fail();
      return false;
    }
    Fail();
  }
  return true;
}

bool PageChannel::Flush() {
  while (out_start_ < out_.size()) {
    ssize_t n = send(fd_, out_.data() + out_start_, out_.size() - out_start_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return false;
    out_start_ += n;
  }
  if (out_start_ == out_.size()) {
    out_.clear();
    out_start_ = 0;
  } else if (out_start_ > (1u << 20)) {
    out_.erase(0, out_start_);
    out_start_ = 0;
  }
  WatchWritable(!out_.empty());
  return true;
}

void PageChannel::WatchWritable(bool on) {
  if (on == watching_writable_) return;
  watching_writable_ = on;
  UpdateWatch();
}

int PageChannel::WatchedEvents() const {
  int events = G_IO_HUP | G_IO_ERR;
  if (!paused_) events |= G_IO_IN;
  if (watching_writable_) events |= G_IO_OUT;
  return events;
}

void PageChannel::UpdateWatch() {
  if (!source_ || muted_) return;
  g_source_modify_unix_fd(source_, fd_tag_, static_cast<GIOCondition>(WatchedEvents()));
}

void PageChannel::Mute(bool mute) {
  if (!source_ || mute == muted_) return;
  muted_ = mute;
  if (mute) {
    // Out of the poll set altogether: a hang-up would still be reported with no events asked for.
    g_source_remove_unix_fd(source_, fd_tag_);
    fd_tag_ = nullptr;
  } else {
    fd_tag_ = g_source_add_unix_fd(source_, fd_, static_cast<GIOCondition>(WatchedEvents()));
  }
  reinterpret_cast<ChannelSource*>(source_)->fd_tag = fd_tag_;
}

void PageChannel::SetPaused(bool paused) {
  if (paused == paused_ || fd_ < 0) return;
  paused_ = paused;
  UpdateWatch();
  if (!paused_) {
    // What was read before the pause comes first; the socket may have nothing more to say.
    auto self = shared_from_this();
    if (!ReadAvailable()) Fail();
  }
}

bool PageChannel::ReadAvailable() {
  // A receiver that drains the channel it is hearing from gets what is left on the next turn.
  if (reading_) return true;
  reading_ = true;
  bool ok = ReadFrames();
  reading_ = false;
  return ok;
}

bool PageChannel::DeliverBuffered() {
  while (fd_ >= 0 && !Held()) {
    size_t used = 0;
    ChannelFrame frame;
    ChannelCut cut = CutChannelFrame(reinterpret_cast<const uint8_t*>(in_.data()) + in_start_, in_.size() - in_start_,
                                     &used, &frame);
    if (cut == ChannelCut::kBroken) return false;
    if (cut == ChannelCut::kNeedMore) break;
    in_start_ += used;
    on_frame_(std::move(frame));
  }
  if (in_start_ > 0) {
    in_.erase(0, in_start_);
    in_start_ = 0;
  }
  return true;
}

bool PageChannel::ReadFrames() {
  if (!DeliverBuffered()) return false;
  // A receiver that paused (or closed) while the buffered frames were delivered reads no further:
  // a read could meet the peer's end and fail the channel with whole frames still buffered.
  if (fd_ < 0 || Held()) return true;
  // One read a turn: a busy peer cannot hold the context, and the frames one read delivers are
  // sent on before the next read (a host's notifications for a whole megabyte of page calls
  // would otherwise wait in memory at once). A drain reads everything that has already arrived.
  int arrived = 0;
  if (draining_ && ioctl(fd_, FIONREAD, &arrived) != 0) arrived = 0;
  size_t taken = 0;
  do {
    char chunk[16384];
    ssize_t n = recv(fd_, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    in_.append(chunk, n);
    taken += static_cast<size_t>(n);
    if (!DeliverBuffered()) return false;
  } while (taken < static_cast<size_t>(arrived) && fd_ >= 0 && !Held());
  return true;
}

void PageChannel::Drain() {
  if (fd_ < 0) return;
  auto self = shared_from_this();
  // Asked for explicitly (a page moving on, a web process ending): a pause does not hold it.
  draining_ = true;
  bool ok = ReadAvailable();
  draining_ = false;
  if (!ok) Fail();
}

void PageChannel::OnReady(bool readable, bool writable, bool hung_up) {
  auto self = shared_from_this();
  // A loop run inside this channel's own dispatch finds it unwatched until that dispatch ends;
  // what is ready then is still ready afterwards.
  if (in_dispatch_) return Mute(true);
  in_dispatch_ = true;
  Handle(readable, writable, hung_up);
  in_dispatch_ = false;
  if (fd_ >= 0) Mute(false);
}

void PageChannel::Handle(bool readable, bool writable, bool hung_up) {
  // What the peer wrote before it went is read before its going counts, paused or not.
  if (hung_up && paused_) {
    paused_ = false;
    readable = true;
    UpdateWatch();
  }
  if ((readable || hung_up) && !ReadAvailable()) return Fail();
  if (fd_ >= 0 && writable && !Flush()) return Fail();
  if (fd_ >= 0 && hung_up && !readable) Fail();
}

}  // namespace client
