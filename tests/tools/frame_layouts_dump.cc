// Prints the frame codec's table, one layout a line:
// "TYPE SIZE DIRECTION NAME ANSWERS FIELD:OFFSET:WIDTH:KIND ...", the frame's name with dashes,
// so that the Python module's own table can be checked against it.
#include <cstdio>
#include <string>

#include "zkcipc/host_frame.h"

int main() {
  static const char* kKinds[] = {"u16", "u32", "i32", "i64", "text", "text_to_end"};
  for (const hostframe::FrameLayout& layout : hostframe::AllLayouts()) {
    std::string name = layout.name;
    for (char& c : name) c = c == ' ' ? '-' : c;
    std::printf("%u %u %s %s %u", layout.type, layout.size,
                layout.direction == hostframe::Direction::kToHost ? "to_host" : "to_program", name.c_str(),
                layout.answers);
    for (const hostframe::FieldLayout& f : layout.fields) {
      std::printf(" %s:%u:%u:%s", f.name, f.offset, f.width, kKinds[static_cast<int>(f.kind)]);
    }
    std::printf("\n");
  }
  return 0;
}
