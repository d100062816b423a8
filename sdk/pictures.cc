/*
 * Receives shared-memory pools as file descriptors over a Unix socket, maps them read-only, and
 * turns frame notices into pictures whose pixels point straight into those mappings. Connect comes
 * first; Read then works out which bytes of which pool a notice needs and has WaitPool take in
 * socket records until that pool is mapped. A broken socket or a bad record resets everything, and
 * pictures with pixels fail until the next Connect.
 */
#include "pictures.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

namespace trell {

using hostframe::Field;

namespace {

// What the program sends ahead of a pool's first frame: u32 kind (1), u32 0, u64 pool, u64 size.
constexpr uint32_t kPoolRecord = 1;
// A pool no frame of which is held any more, and that is no more: with no descriptor.
constexpr uint32_t kPoolGoneRecord = 2;
// 4 + 4 + 8 + 8 bytes; records of both kinds have this size.
constexpr size_t kPoolRecordSize = 24;

// Four numbers make a rectangle, and reading stops at the first incomplete group: "0 0 10 5 3"
// gives one rectangle.
std::vector<DamageRect> ParseDamage(const std::string& text) {
  std::vector<DamageRect> rects;
  std::istringstream lines(text);
  DamageRect r;
  while (lines >> r.x >> r.y >> r.width >> r.height) rects.push_back(r);
  return rects;
}

}  // namespace

bool PictureReceiver::Connect(const std::string& path, const std::string& token) {
  Reset();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero.
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  socket_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) return false;
  // A token sent only in part counts as failure. MSG_NOSIGNAL turns a closed peer into an error
  // instead of a SIGPIPE that would end the process.
  if (connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      send(socket_, token.data(), token.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(token.size())) {
    Reset();
    return false;
  }
  return true;
}

// Ends every mapping, so pixel pointers delivered earlier are invalid afterwards. Calling it again
// does nothing.
void PictureReceiver::Reset() {
  for (auto& [id, pool] : pools_) {
    if (pool.data) munmap(const_cast<uint8_t*>(pool.data), pool.size);
    if (pool.fd >= 0) close(pool.fd);
  }
  pools_.clear();
  if (socket_ >= 0) close(socket_);
  socket_ = -1;
}

// False means the socket is of no more use, and the caller must call Reset. A received descriptor
// is either kept in `pools_` or closed here.
bool PictureReceiver::ReadPoolRecord() {
  unsigned char record[kPoolRecordSize];
  iovec io{record, sizeof record};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // Records are small and sent whole: one read takes one, with its descriptor.
  const ssize_t n = recvmsg(socket_, &message, MSG_WAITALL | MSG_CMSG_CLOEXEC);
  // Without received bytes the control buffer holds nothing to read.
  cmsghdr* header = n > 0 ? CMSG_FIRSTHDR(&message) : nullptr;
  int fd = -1;
  if (header && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  }
  uint32_t kind = 0;
  uint64_t id = 0, size = 0;
  std::memcpy(&kind, record, 4);
  std::memcpy(&id, record + 8, 8);
  std::memcpy(&size, record + 16, 8);
  if (n == static_cast<ssize_t>(kPoolRecordSize) && kind == kPoolGoneRecord) {
    if (fd >= 0) close(fd);
    // An id that is not mapped here is no error.
    if (auto gone = pools_.find(id); gone != pools_.end()) {
      munmap(const_cast<uint8_t*>(gone->second.data), gone->second.size);
      close(gone->second.fd);
      pools_.erase(gone);
    }
    return true;
  }
  void* data = MAP_FAILED;
  // A pool shorter than it says would end the host at its first read past the end.
  struct stat st {};
  if (n == static_cast<ssize_t>(kPoolRecordSize) && fd >= 0 && kind == kPoolRecord && size > 0 && fstat(fd, &st) == 0 &&
      static_cast<uint64_t>(st.st_size) >= size) {
    data = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  }
  // Covers the closed socket, a short record, a missing descriptor, an unknown kind and a failed
  // mapping alike.
  if (data == MAP_FAILED) {
    if (fd >= 0) close(fd);
    return false;
  }
  // A pool that grew comes again: the new mapping replaces the old.
  if (auto known = pools_.find(id); known != pools_.end()) {
    munmap(const_cast<uint8_t*>(known->second.data), known->second.size);
    close(known->second.fd);
  }
  pools_[id] = {fd, size, static_cast<const uint8_t*>(data)};
  return true;
}

// True once the pool is mapped with at least `extent` bytes. A known pool that is too small counts
// as not yet here, since its larger successor may be on the way.
bool PictureReceiver::WaitPool(uint64_t pool, uint64_t extent, std::chrono::steady_clock::time_point end) {
  for (;;) {
    // What came meanwhile first: pools that went are let go of.
    for (pollfd p{socket_, POLLIN, 0}; socket_ >= 0 && poll(&p, 1, 0) > 0; p = {socket_, POLLIN, 0}) {
      if (!ReadPoolRecord()) {
        Reset();
        return false;
      }
    }
    auto it = pools_.find(pool);
    if (it != pools_.end() && it->second.size >= extent) return true;
    if (socket_ < 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    // A negative timeout would make poll wait without end.
    if (left <= 0) return false;
    pollfd p{socket_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    // An interrupted poll goes round again, with the time left counted anew from `end`.
    if (ready < 0 && errno != EINTR) return false;
    // The record may concern another pool, so the loop checks again after each one.
    if (ready > 0 && !ReadPoolRecord()) {
      // The socket broke or spoke nonsense: no picture comes through it any more.
      Reset();
      return false;
    }
  }
}

bool PictureReceiver::Read(const hostframe::FrameReader& notice, std::chrono::milliseconds wait,
                           const std::function<void(const Picture&)>& deliver) {
  Picture picture;
  picture.window_id = notice.GetU32(Field::kWindowId);
  picture.browser_id = notice.GetU32(Field::kBrowserId);
  // For the browser's own picture neither branch applies: `popup` stays 0 and `cursor` false.
  if (notice.type() == hostframe::kOffScreenPopupFrame) {
    picture.popup = notice.GetU32(Field::kPopup);
    picture.x = notice.GetI32(Field::kX);
    picture.y = notice.GetI32(Field::kY);
  } else if (notice.type() == hostframe::kOffScreenCursor) {
    picture.cursor = true;
    picture.x = notice.GetI32(Field::kHotspotX);
    picture.y = notice.GetI32(Field::kHotspotY);
  }
  const uint64_t pool = static_cast<uint64_t>(notice.Get(Field::kPool));
  const uint64_t offset = notice.GetU32(Field::kOffset);
  picture.width = notice.GetU32(Field::kWidth);
  picture.height = notice.GetU32(Field::kHeight);
  picture.stride = notice.GetU32(Field::kStride);
  picture.format = static_cast<PixelFormat>(notice.GetU32(Field::kFormat));
  picture.scale = notice.GetU32(Field::kScale);
  picture.sequence = notice.Get(Field::kSequence);
  picture.damage = ParseDamage(notice.GetText(Field::kDamage));
  // `pixels` stays null here, and no pool is waited for.
  if (picture.cursor && picture.width == 0) {
    if (deliver) deliver(picture);  // no cursor shown
    return true;
  }
  // Dividing the stride avoids the overflow that width * 4 could have: a width of 800 needs 3200
  // bytes, and 3196 / 4 = 799 is refused.
  if (picture.width == 0 || picture.height == 0 || picture.stride / 4 < picture.width) return false;
  // Counted in 64 bits so that it cannot wrap: offset 0, stride 3200 and height 600 need 1920000
  // bytes.
  const uint64_t extent = offset + uint64_t{picture.stride} * picture.height;
  if (!WaitPool(pool, extent, std::chrono::steady_clock::now() + wait)) return false;
  // WaitPool returned true, so the entry exists and reaches the picture's end.
  picture.pixels = pools_[pool].data + offset;
  if (deliver) deliver(picture);
  return true;
}

}  // namespace trell
