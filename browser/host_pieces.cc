/*
 * Gathers a text's pieces under a key of connection, frame type, window and request id until one
 * arrives without the more flag. The unfinished bytes of each connection are counted along the
 * way, so both limits are checked before a piece is appended.
 */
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
    // A text in a single piece is handed over at once, with no entry made and no limit checked.
    if (!more) {
      *text = std::move(piece);
      return true;
    }
    it = joining_.emplace(key, Joining{}).first;
  }
  Joining& joining = it->second;
  size_t& held = held_[frame.connection_id()];
  if (!joining.too_long &&
      (joining.text.size() + piece.size() > kMaxText || held + piece.size() > kMaxPerHost)) {
    // The entry stays, marked, so that later pieces are not taken for a new text. With 40 MiB
    // joined, a 30 MiB piece would make 70 and lands here.
    joining.too_long = true;
    held -= joining.text.size();
    joining.text = std::string();
    TRELL_LOG(Warning) << "host " << frame.connection_id() << " sent more in frame " << frame.type()
                       << " for window " << std::get<2>(key) << " than the program joins (" << (kMaxText >> 20)
                       << " MiB a text, " << (kMaxPerHost >> 20) << " MiB unfinished at once); the text is dropped";
  }
  if (!joining.too_long) {
    joining.text += piece;
    held += piece.size();
  }
  if (more) return false;
  held -= joining.text.size();
  bool whole = !joining.too_long;
  if (whole) *text = std::move(joining.text);
  joining_.erase(it);
  return whole;
}

void HostPieces::ForgetConnection(uint32_t connection_id) {
  held_.erase(connection_id);
  for (auto it = joining_.begin(); it != joining_.end();) {
    it = std::get<0>(it->first) == connection_id ? joining_.erase(it) : std::next(it);
  }
}

}  // namespace client
