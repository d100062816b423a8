/*
 * Turns pipe names into socket paths and hands out connection ids. Wide names become UTF-8 and
 * narrow ones are cut to length before platform::RuntimePath picks the path. The ids come from one
 * atomic counter, so threads need no lock to draw them.
 */
#include "pipe_name.h"

#include <atomic>
#include <cstdint>

#include "platform/runtime_dir.h"
#include "zkcipc/zkcipc.h"

namespace zkc {
namespace {

// Bounded like the 256-character name field of the original interface.
constexpr size_t kMaxNameChars = 255;

std::string WideToUtf8(const wchar_t* text) {
  std::string out;
  for (size_t i = 0; text[i] && i < kMaxNameChars; ++i) {
    uint32_t c = static_cast<uint32_t>(text[i]);
    // A lone surrogate or a value above 0x10FFFF is no character, and one of them makes the whole
    // name empty.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {};
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // For U+00E9, 0xE9 >> 6 is 3, giving 0xC3, and the low six bits, 0x29, give 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

std::string SocketPathForName(const wchar_t* name) {
  if (!name) return {};
  return platform::RuntimePath(WideToUtf8(name));
}

std::string SocketPathForName(const char* name) {
  if (!name) return {};
  std::string text(name);
  if (text.size() > kMaxNameChars) text.resize(kMaxNameChars);
  return platform::RuntimePath(text);
}

uint32_t NextConnectionId() {
  static std::atomic<uint32_t> counter{0};
  for (;;) {
    // fetch_add returns the old value, so the first id is 1.
    uint32_t id = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    if (id != 0 && id != ZKC_INVALID_HANDLE) return id;
  }
}

}  // namespace zkc
