/*
 * Decides whether a frame may message its host, by a rule stored per connection and window. Set
 * parses and stores it, Allows compares origins as OriginOf gives them, and the Forget calls erase
 * it, which brings back the default rule.
 */
#include "browser/message_origins.h"

#include <sstream>

#include "common/origin.h"

namespace client {

bool MessageOrigins::Set(int connection_id, int window_id, uint32_t rule, const std::string& origins) {
  if (rule > static_cast<uint32_t>(Rule::kAnyFrame)) return false;
  Entry entry;
  entry.rule = static_cast<Rule>(rule);
  std::istringstream lines(origins);
  for (std::string line; std::getline(lines, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // For an empty line the search gives npos, and substr(npos) would throw; substr(size()) yields
    // an empty string instead.
    std::string origin = OriginOf(line.substr(line.find_first_not_of(' ') == std::string::npos
                                                  ? line.size()
                                                  : line.find_first_not_of(' ')));
    // An opaque origin is no one's: listing it would let every sandboxed or data: frame in.
    if (origin != "null") entry.origins.insert(origin);
  }
  // Replaces the whole entry, so origins from an earlier call are not merged in.
  rules_[{connection_id, window_id}] = std::move(entry);
  return true;
}

bool MessageOrigins::Allows(int connection_id, int window_id, bool main_frame, const std::string& frame_url,
                            const std::string& main_url) const {
  auto it = rules_.find({connection_id, window_id});
  const Entry defaults;
  const Entry& entry = it == rules_.end() ? defaults : it->second;
  switch (entry.rule) {
    case Rule::kAnyFrame:
      return true;
    case Rule::kListed:
      return entry.origins.count(OriginOf(frame_url)) != 0;
    case Rule::kMainFrameOrigin:
    default: {
      if (main_frame) return true;
      std::string origin = OriginOf(frame_url);
      // Opaque origins all read "null", so equality alone would match unrelated sandboxed frames.
      return origin != "null" && origin == OriginOf(main_url);
    }
  }
}

void MessageOrigins::Forget(int connection_id, int window_id) { rules_.erase({connection_id, window_id}); }

void MessageOrigins::ForgetConnection(int connection_id) {
  for (auto it = rules_.begin(); it != rules_.end();) {
    it = it->first.first == connection_id ? rules_.erase(it) : std::next(it);
  }
}

}  // namespace client
