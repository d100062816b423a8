// The host frame format spoken between TrellExternal and its hosts, in both directions: one table
// describes every frame type's fields, and one writer and one reader work from it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The frame types, the fields and the protocol's version, as declared once for every layer.
#include "zkcipc/host_frame_types.h"

namespace hostframe {

// For the places that must spell the name themselves (a public header that stands alone, a wide
// form): true when `name` is that name.
template <typename Char>
constexpr bool IsPipeName(const Char* name) {
  for (size_t i = 0;; ++i) {
    if (name[i] != static_cast<Char>(kPipeName[i])) return false;
    if (!kPipeName[i]) return true;
  }
}

inline constexpr uint32_t kMagic = 0x5F637069;  // "ipc_" in stream order
inline constexpr uint32_t kHeaderSize = 20;
// A frame must fit the receiver's 64 KiB buffer to ever complete.
inline constexpr uint32_t kMaxFrameSize = 65536;

enum class Kind { kU16, kU32, kI32, kI64, kText, kTextToEnd };
enum class Direction { kToProgram, kToHost };

struct FieldLayout {
  Field field;
  uint32_t offset;
  uint32_t width;  // for kTextToEnd: 0, the text runs to the frame's end
  Kind kind;
  const char* name;  // the readable name: JSON lines, the Python module, trellctl's filters
};

struct FrameLayout {
  FrameType type;
  Direction direction;
  const char* name;
  uint32_t size;  // the fixed extent; a kTextToEnd field adds its text
  std::span<const FieldLayout> fields;
  uint32_t answers;  // the command this notification answers, matched by kRequestId; 0 for none
  // A text too long for one frame comes in pieces: piece_text (a kTextToEnd field) of each, in
  // order, joined, while piece_more is not 0.
  bool pieced;
  Field piece_text;
  Field piece_more;
};

std::span<const FrameLayout> AllLayouts();
// Null for a type the protocol does not know.
const FrameLayout* FindLayout(uint32_t type);
const FieldLayout* FindField(const FrameLayout& layout, Field field);
// The notification that answers a command of type `request`, or null when none does.
const FrameLayout* FindAnswer(uint32_t request);

// Where the piece of `text` that starts at `from` ends in a frame of a pieced layout: as much as the
// frame holds, cut where a character ends (a text that is not UTF-8 is cut where the frame is full).
size_t PieceEnd(const FrameLayout& layout, std::string_view text, size_t from);

// Builds one frame: zero-filled, header written, texts cut to their fields (a text of the field's
// length or longer has no terminating zero).
class FrameWriter {
 public:
  explicit FrameWriter(FrameType type, uint32_t connection_id = 0);

  // Setting a field the type does not have is a programming error and is ignored.
  FrameWriter& Set(Field field, int64_t value);
  FrameWriter& SetText(Field field, std::string_view text);

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t> Take() { return std::move(bytes_); }

 private:
  const FrameLayout* layout_;
  std::vector<uint8_t> bytes_;
};

// Reads one frame's fields. Fields that lie beyond the frame's bytes read as zero or empty, so a
// short frame can never make a reader run past what it was given.
class FrameReader {
 public:
  explicit FrameReader(std::span<const uint8_t> frame);

  uint32_t size() const { return U32At(0); }
  uint32_t magic() const { return U32At(4); }
  uint32_t connection_id() const { return U32At(8); }
  uint32_t type() const { return U32At(16); }
  const FrameLayout* layout() const { return layout_; }

  int64_t Get(Field field) const;
  uint32_t GetU32(Field field) const { return static_cast<uint32_t>(Get(field)); }
  int32_t GetI32(Field field) const { return static_cast<int32_t>(Get(field)); }
  std::string GetText(Field field) const;

 private:
  uint32_t U32At(uint32_t offset) const;

  std::span<const uint8_t> frame_;
  const FrameLayout* layout_;
};

// Little-endian helpers shared by the codec and the scanner.
uint32_t LoadU32(const uint8_t* p);
void StoreU32(uint8_t* p, uint32_t value);

// The one way a stream of frames is read, by both ends: each whole frame at the front of `data`
// goes to `on_frame` in order; anything that is not a frame's start (no magic, or a size no frame
// can have, which would stall the stream or never complete) is skipped a byte at a time. Returns
// how many bytes at the end begin a frame not yet whole, to be kept for the next read.
template <typename OnFrame>
size_t ScanFrames(const uint8_t* data, size_t size, OnFrame&& on_frame) {
  size_t at = 0;
  // Too short to show magic and size yet: wait for the rest instead of reading past the data.
  while (size - at >= 8) {
    uint32_t length = LoadU32(data + at);
    if (LoadU32(data + at + 4) != kMagic || length < kHeaderSize || length > kMaxFrameSize) {
      ++at;
      continue;
    }
    if (size - at < length) break;
    on_frame(std::span<const uint8_t>(data + at, length));
    at += length;
  }
  return size - at;
}

}  // namespace hostframe
