// Prints the frame codec's table, one layout a line: "TYPE SIZE DIRECTION OFFSET:WIDTH:KIND ...",
// so that the Python module's own table can be checked against it.
#include <cstdio>

#include "zkcipc/host_frame.h"

int main() {
  static const char* kKinds[] = {"u16", "u32", "i32", "i64", "text", "text_to_end"};
  for (const hostframe::FrameLayout& layout : hostframe::AllLayouts()) {
    std::printf("%u %u %s", layout.type, layout.size,
                layout.direction == hostframe::Direction::kToHost ? "to_host" : "to_program");
    for (const hostframe::FieldLayout& f : layout.fields) {
      std::printf(" %u:%u:%s", f.offset, f.width, kKinds[static_cast<int>(f.kind)]);
    }
    std::printf("\n");
  }
  return 0;
}
