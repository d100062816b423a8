#include "browser/host_pieces.h"

#include "common/logging.h"

namespace client {

using hostframe::Field;

bool HostPieces::Add(const hostframe::FrameReader& frame, std::string* text) {
  const hostframe::FrameLayout* layout = frame.layout();
  std::string piece = frame.GetText(layout->piece_text);
  bool more = frame.Get(layout->piece_more) != 0;
  Key key{frame.connection_id(), frame.type(), frame.GetU32(Field::kWindowId), frame.GetU32(Field::kRequestId)};
  auto it = joining_.find(key);
  if (it == joining_.end()) {
    if (!more) {
      *text = std::move(piece);
      return true;
    }
    it = joining_.emplace(key, Joining{}).first;
  }
  Joining& joining = it->second;
  if (!joining.too_long && joining.text.size() + piece.size() > kMaxText) {
    joining.too_long = true;
    joining.text = std::string();
    TRELL_LOG(Warning) << "host " << frame.connection_id() << " sent a text of over " << (kMaxText >> 20)
                       << " MiB in frame " << frame.type() << " for window " << std::get<2>(key)
                       << "; it is dropped";
  }
  if (!joining.too_long) joining.text += piece;
  if (more) return false;
  bool whole = !joining.too_long;
  if (whole) *text = std::move(joining.text);
  joining_.erase(it);
  return whole;
}

void HostPieces::ForgetConnection(uint32_t connection_id) {
  for (auto it = joining_.begin(); it != joining_.end();) {
    it = std::get<0>(it->first) == connection_id ? joining_.erase(it) : std::next(it);
  }
}

}  // namespace client
