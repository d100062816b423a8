// Which frames of a browser's pages may talk to its host through `trell`, as the host set it per
// browser: the frames of the main frame's origin (the default), the frames of listed origins, or
// every frame. Main thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace client {

class MessageOrigins {
 public:
  enum class Rule : uint32_t { kMainFrameOrigin = 0, kListed = 1, kAnyFrame = 2 };

  // `origins`: one per line, as addresses or origins; ignored unless the rule is kListed. False for
  // a rule this program does not know (the browser's rule is then left as it was).
  bool Set(int connection_id, int window_id, uint32_t rule, const std::string& origins);
  // A frame of `frame_url` (the main frame, or a sub-frame) in a page whose main frame shows
  // `main_url`.
  bool Allows(int connection_id, int window_id, bool main_frame, const std::string& frame_url,
              const std::string& main_url) const;
  void Forget(int connection_id, int window_id);
  void ForgetConnection(int connection_id);

 private:
  struct Entry {
    Rule rule = Rule::kMainFrameOrigin;
    std::set<std::string> origins;
  };
  std::map<std::pair<int, int>, Entry> rules_;
};

}  // namespace client
