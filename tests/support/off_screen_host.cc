/*
 * Takes notices of drawn frames off the host link, finds their pixels in shared memory pools and
 * hands them out as SeenFrame values. ConnectFrameSocket has to succeed first, because the pools
 * arrive over that socket as file descriptors while the notices come over the link. The two
 * streams are not in step, so Read has WaitPool catch up on the socket before it touches a pool. A
 * buffer goes back with Release once it is read, unless the caller asked to keep it. The builders
 * at the end make command frames and send nothing.
 */
#include "off_screen_host.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace harness {

using hostframe::Field;
using hostframe::FrameReader;
using hostframe::FrameWriter;

// Needs a frame whose pixels were copied. A rectangle reaching past the frame gives false, an
// empty one inside it true. `rgb` must have its top byte clear, since the pixel is masked to 24
// bits before the comparison.
bool SeenFrame::AllOf(uint32_t rgb, uint32_t x, uint32_t y, uint32_t w, uint32_t h) const {
  if (x + w > width || y + h > height) return false;
  for (uint32_t row = y; row < y + h; ++row) {
    for (uint32_t col = x; col < x + w; ++col) {
      if ((At(col, row) & 0xFFFFFF) != rgb) return false;
    }
  }
  return true;
}

OffScreenHost::~OffScreenHost() {
  for (auto& [id, pool] : pools_) {
    if (pool.data) munmap(const_cast<uint8_t*>(pool.data), pool.size);
    close(pool.fd);
  }
  if (socket_ >= 0) close(socket_);
}

// On success the socket is connected and the token sent, which WaitPool relies on. After a failed
// connect the descriptor stays in socket_ and the destructor closes it.
bool OffScreenHost::ConnectFrameSocket(Clock::duration timeout) {
  auto notice = link_.WaitType(hostframe::kFrameSocket, timeout);
  if (!notice) return false;
  FrameReader frame(*notice);
  const std::string path = frame.GetText(Field::kPath), token = frame.GetText(Field::kToken);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, which the copy below takes along.
  if (path.size() >= sizeof address.sun_path || token.size() != 32) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  socket_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0 || connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE that would end the
  // test process.
  return send(socket_, token.data(), token.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(token.size());
}

bool OffScreenHost::WaitPool(uint64_t pool, uint64_t extent, Clock::time_point end) {
  // A pool that grew comes again, with its new size; records that came meanwhile are read first
  // (pools that went are let go of).
  for (;;) {
    pollfd p{socket_, POLLIN, 0};
    // The count comes first so that operator[] does not add an empty pool under an unknown id.
    const bool known = pools_.count(pool) && pools_[pool].size >= extent;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (socket_ < 0) return false;
    // With the pool already at hand, poll does not wait: it goes on reading records while some are
    // queued and returns true once none is left. Otherwise it sleeps for what remains until `end`.
    if (poll(&p, 1, known ? 0 : static_cast<int>(std::max<int64_t>(left, 0))) <= 0) {
      if (known) return true;
      if (left <= 0) return false;
      continue;
    }
    unsigned char record[24];
    iovec io{record, sizeof record};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // Records are small and sent whole; one read takes one with its descriptor.
    ssize_t n = recvmsg(socket_, &message, MSG_WAITALL | MSG_CMSG_CLOEXEC);
    if (n != static_cast<ssize_t>(sizeof record)) return false;
    socket_bytes_ += static_cast<uint64_t>(n);
    uint32_t kind;
    uint64_t id, size;
    // The kind is at byte 0, the pool's id at byte 8 and its size at byte 16, in the machine's own
    // byte order; bytes 4 to 7 are not looked at.
    std::memcpy(&kind, record, 4);
    std::memcpy(&id, record + 8, 8);
    std::memcpy(&size, record + 16, 8);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    // Kind 2 says a pool went and carries no descriptor; kind 1 brings a new or grown pool and
    // must carry one.
    if (kind == 2 && !header) {
      ++pools_gone_;
      if (auto gone = pools_.find(id); gone != pools_.end()) {
        munmap(const_cast<uint8_t*>(gone->second.data), gone->second.size);
        close(gone->second.fd);
        pools_.erase(gone);
      }
      continue;
    }
    if (!header || header->cmsg_type != SCM_RIGHTS) return false;
    int fd;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    void* data = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (kind != 1 || data == MAP_FAILED) {
      close(fd);
      return false;
    }
    // A pool that comes again under its id replaces the old mapping, which is let go of here
    // before the entry is overwritten.
    if (auto known = pools_.find(id); known != pools_.end()) {
      munmap(const_cast<uint8_t*>(known->second.data), known->second.size);
      close(known->second.fd);
    }
    pools_[id] = {fd, size, static_cast<const uint8_t*>(data)};
  }
}

std::optional<SeenFrame> OffScreenHost::NextFrame(uint32_t window, Clock::duration timeout, bool keep, bool copy) {
  // Taken before the wait for the notice, so that this wait and the one for the pool share a
  // single timeout.
  const Clock::time_point end = Clock::now() + timeout;
  auto notice = link_.WaitFrame(
      [window](const FrameReader& f) {
        return f.type() == hostframe::kOffScreenFrame && f.GetU32(Field::kWindowId) == window;
      },
      timeout);
  if (!notice) return std::nullopt;
  return Read(*notice, end, keep, copy);
}

std::optional<SeenFrame> OffScreenHost::NextPopupFrame(uint32_t window, Clock::duration timeout) {
  const Clock::time_point end = Clock::now() + timeout;
  auto notice = link_.WaitFrame(
      [window](const FrameReader& f) {
        return f.type() == hostframe::kOffScreenPopupFrame && f.GetU32(Field::kWindowId) == window;
      },
      timeout);
  if (!notice) return std::nullopt;
  return Read(*notice, end, false);
}

std::optional<SeenFrame> OffScreenHost::NextCursor(uint32_t window, Clock::duration timeout) {
  const Clock::time_point end = Clock::now() + timeout;
  auto notice = link_.WaitFrame(
      [window](const FrameReader& f) {
        return f.type() == hostframe::kOffScreenCursor && f.GetU32(Field::kWindowId) == window;
      },
      timeout);
  if (!notice) return std::nullopt;
  // Width 0 means no cursor is shown: there are no pixels to read, so neither a pool nor a buffer
  // is touched.
  if (FrameReader(*notice).GetU32(Field::kWidth) == 0) return SeenFrame{.window = window};
  return Read(*notice, end, false);
}

bool OffScreenHost::WaitPopupGone(uint32_t window, uint32_t popup, Clock::duration timeout) {
  auto is = [window, popup](uint32_t type) {
    return [window, popup, type](const FrameReader& f) {
      return f.type() == type && f.GetU32(Field::kWindowId) == window && f.GetU32(Field::kPopup) == popup;
    };
  };
  // The notice is matched on window and popup both, as popup names are looked up within one
  // window.
  if (!link_.WaitFrame(is(hostframe::kOffScreenPopupGone), timeout)) return false;
  // Its frames not read yet came before: they are given back, and a later popup of the same name
  // is a new one.
  while (auto stale = link_.WaitFrame(is(hostframe::kOffScreenPopupFrame), std::chrono::seconds(0))) {
    Release(window, static_cast<uint64_t>(FrameReader(*stale).Get(Field::kBuffer)));
  }
  return true;
}

// Turns a notice into a SeenFrame. x and y are a popup's place or a cursor's hot spot depending on
// the notice's type, and stay 0 for a window's frame.
std::optional<SeenFrame> OffScreenHost::Read(const std::vector<uint8_t>& notice, Clock::time_point end, bool keep,
                                             bool copy) {
  FrameReader f(notice);
  SeenFrame seen;
  const uint32_t window = f.GetU32(Field::kWindowId);
  seen.window = window;
  if (f.type() == hostframe::kOffScreenPopupFrame) {
    seen.popup = f.GetU32(Field::kPopup);
    seen.x = f.GetI32(Field::kX);
    seen.y = f.GetI32(Field::kY);
  } else if (f.type() == hostframe::kOffScreenCursor) {
    seen.x = f.GetI32(Field::kHotspotX);
    seen.y = f.GetI32(Field::kHotspotY);
  }
  seen.browser = f.GetU32(Field::kBrowserId);
  seen.buffer = static_cast<uint64_t>(f.Get(Field::kBuffer));
  seen.pool = static_cast<uint64_t>(f.Get(Field::kPool));
  seen.sequence = static_cast<uint64_t>(f.Get(Field::kSequence));
  seen.width = f.GetU32(Field::kWidth);
  seen.height = f.GetU32(Field::kHeight);
  seen.stride = f.GetU32(Field::kStride);
  seen.format = f.GetU32(Field::kFormat);
  seen.scale = f.GetU32(Field::kScale);
  seen.damage = f.GetText(Field::kDamage);
  const uint64_t offset = f.GetU32(Field::kOffset);
  // A frame that cannot be read is given back all the same: the browser draws nothing new until then.
  if (seen.stride < seen.width * 4 || !WaitPool(seen.pool, offset + uint64_t{seen.stride} * seen.height, end)) {
    Release(window, seen.buffer);
    return std::nullopt;
  }
  const Pool& pool = pools_[seen.pool];
  // Read while the buffer is still held; after Release the browser may draw into it again.
  std::memcpy(&seen.corner, pool.data + offset, 4);
  if (!copy) {
    if (!keep) Release(window, seen.buffer);
    return seen;
  }
  // Rows are packed on copying, dropping the stride's padding. With width 3 and stride 16, 12
  // bytes are taken from each row and row 1 starts at pixel 3, which is the layout At expects.
  seen.pixels.resize(static_cast<size_t>(seen.width) * seen.height);
  for (uint32_t row = 0; row < seen.height; ++row) {
    std::memcpy(&seen.pixels[static_cast<size_t>(row) * seen.width], pool.data + offset + row * seen.stride,
                seen.width * 4);
  }
  if (!keep) Release(window, seen.buffer);
  return seen;
}

// Callers that passed `keep` to NextFrame call this themselves with the frame's window and buffer.
void OffScreenHost::Release(uint32_t window, uint64_t buffer) {
  FrameWriter release(hostframe::kReleaseFrame);
  release.Set(Field::kWindowId, window).Set(Field::kBuffer, static_cast<int64_t>(buffer));
  link_.Send(release);
}

FrameWriter CreateOffScreenFrame(uint32_t window, uint32_t width, uint32_t height, const std::string& url,
                                 uint32_t frame_rate, uint32_t scale) {
  FrameWriter frame(hostframe::kCreateOffScreenBrowser);
  frame.Set(Field::kWindowId, window)
      .Set(Field::kWidth, width)
      .Set(Field::kHeight, height)
      .Set(Field::kFrameRate, frame_rate)
      .Set(Field::kScale, scale)
      .SetText(Field::kUrl, url);
  return frame;
}

FrameWriter PointerFrame(uint32_t window, uint32_t action, int x, int y, uint32_t button, int dx, int dy) {
  FrameWriter frame(hostframe::kOffScreenPointer);
  frame.Set(Field::kWindowId, window)
      .Set(Field::kPointerKind, action)
      .Set(Field::kX, x)
      .Set(Field::kY, y)
      .Set(Field::kButton, button)
      .Set(Field::kDx, dx)
      .Set(Field::kDy, dy);
  return frame;
}

FrameWriter KeyFrame(uint32_t window, uint32_t evdev_key, bool pressed) {
  FrameWriter frame(hostframe::kOffScreenKey);
  frame.Set(Field::kWindowId, window).Set(Field::kKeyCode, evdev_key).Set(Field::kPressed, pressed ? 1 : 0);
  return frame;
}

}  // namespace harness
