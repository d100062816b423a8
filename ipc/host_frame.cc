/*
 * Writes and reads host frames by looking each field up in a table of offsets, widths and kinds.
 * FrameWriter finds its type's layout, writes the header, then places values low byte first;
 * FrameReader finds the layout from the type word in the bytes and fetches values the same way.
 * For a type without a layout, the writer gives a bare header and the reader can fetch only header
 * fields.
 */
#include "zkcipc/host_frame.h"

#include <algorithm>
#include <cstring>

namespace hostframe {
namespace {

using F = Field;
using K = Kind;

#include "zkcipc/host_frame_table.inc"

// Bytes 12 to 15 belong to no header field, and the writer leaves them zero.
constexpr FieldLayout kHeaderFields[] = {{F::kSize, 0, 4, K::kU32, "size"},
                                         {F::kMagic, 4, 4, K::kU32, "magic"},
                                         {F::kConnectionId, 8, 4, K::kU32, "connection"},
                                         {F::kType, 16, 4, K::kU32, "type"}};

const FieldLayout* FindIn(std::span<const FieldLayout> fields, Field field) {
  for (const FieldLayout& f : fields) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

}  // namespace

uint32_t LoadU32(const uint8_t* p) {
  // Each byte is widened before its shift, so the top one never lands in an int's sign bit; p
  // needs no alignment.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void StoreU32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

std::span<const FrameLayout> AllLayouts() { return kLayouts; }

const FrameLayout* FindLayout(uint32_t type) {
  for (const FrameLayout& layout : kLayouts) {
    if (layout.type == type) return &layout;
  }
  return nullptr;
}

const FrameLayout* FindAnswer(uint32_t request) {
  for (const FrameLayout& layout : kLayouts) {
    // 0 marks a layout that answers nothing, so without the first test a request of 0 would match
    // one of those.
    if (layout.answers != 0 && layout.answers == request) return &layout;
  }
  return nullptr;
}

const FieldLayout* FindField(const FrameLayout& layout, Field field) {
  if (const FieldLayout* header = FindIn(kHeaderFields, field)) return header;
  return FindIn(layout.fields, field);
}

// bytes_ is sized through layout_, so layout_ must stay declared first in the class.
FrameWriter::FrameWriter(FrameType type, uint32_t connection_id)
    : layout_(FindLayout(type)), bytes_(layout_ ? layout_->size : kHeaderSize, 0) {
  StoreU32(&bytes_[0], static_cast<uint32_t>(bytes_.size()));
  StoreU32(&bytes_[4], kMagic);
  StoreU32(&bytes_[8], connection_id);
  StoreU32(&bytes_[16], type);
}

FrameWriter& FrameWriter::Set(Field field, int64_t value) {
  const FieldLayout* f = layout_ ? FindField(*layout_, field) : nullptr;
  if (!f || f->kind == Kind::kText || f->kind == Kind::kTextToEnd) return *this;
  uint64_t bits = static_cast<uint64_t>(value);
  uint32_t width = f->kind == Kind::kU16 ? 2 : f->kind == Kind::kI64 ? 8 : 4;
  // Higher bits are dropped without notice: 65537 in a kU16 field is stored as 1.
  for (uint32_t i = 0; i < width; ++i) bytes_[f->offset + i] = static_cast<uint8_t>(bits >> (8 * i));
  return *this;
}

FrameWriter& FrameWriter::SetText(Field field, std::string_view text) {
  const FieldLayout* f = layout_ ? FindField(*layout_, field) : nullptr;
  if (!f) return *this;
  if (f->kind == Kind::kText) {
    // Cleared first, so a shorter text leaves no tail of an earlier one.
    std::fill_n(bytes_.begin() + f->offset, f->width, 0);
    std::memcpy(&bytes_[f->offset], text.data(), std::min<size_t>(text.size(), f->width));
  } else if (f->kind == Kind::kTextToEnd) {
    size_t room = kMaxFrameSize - f->offset;
    // Drops the text of an earlier call; the header's size must then follow the new length.
    bytes_.resize(f->offset);
    bytes_.insert(bytes_.end(), text.begin(), text.begin() + std::min(text.size(), room));
    StoreU32(&bytes_[0], static_cast<uint32_t>(bytes_.size()));
  }
  return *this;
}

// Keeps only a view: the frame's bytes must outlive the reader.
FrameReader::FrameReader(std::span<const uint8_t> frame)
    : frame_(frame), layout_(frame.size() >= kHeaderSize ? FindLayout(LoadU32(&frame[16])) : nullptr) {}

uint32_t FrameReader::U32At(uint32_t offset) const {
  if (frame_.size() < offset + 4) return 0;
  return LoadU32(&frame_[offset]);
}

int64_t FrameReader::Get(Field field) const {
  const FieldLayout* f = layout_ ? FindField(*layout_, field) : FindIn(kHeaderFields, field);
  if (!f) return 0;
  uint32_t width = f->kind == Kind::kU16 ? 2 : f->kind == Kind::kI64 ? 8 : 4;
  if (f->kind == Kind::kText || f->kind == Kind::kTextToEnd) return 0;
  if (frame_.size() < static_cast<size_t>(f->offset) + width) return 0;
  uint64_t bits = 0;
  for (uint32_t i = 0; i < width; ++i) bits |= uint64_t{frame_[f->offset + i]} << (8 * i);
  switch (f->kind) {
    case Kind::kU16: return static_cast<uint16_t>(bits);
    case Kind::kU32: return static_cast<uint32_t>(bits);
    // Narrowing first restores the sign: FE FF FF FF gives -2, not 4294967294.
    case Kind::kI32: return static_cast<int32_t>(static_cast<uint32_t>(bits));
    default: return static_cast<int64_t>(bits);
  }
}

std::string FrameReader::GetText(Field field) const {
  const FieldLayout* f = layout_ ? FindField(*layout_, field) : nullptr;
  if (!f || (f->kind != Kind::kText && f->kind != Kind::kTextToEnd)) return {};
  if (frame_.size() <= f->offset) return {};
  size_t end = f->kind == Kind::kText ? std::min<size_t>(frame_.size(), f->offset + f->width) : frame_.size();
  const uint8_t* begin = &frame_[f->offset];
  // A text that fills its field has no zero, so the field's or frame's end stops it.
  const uint8_t* stop = static_cast<const uint8_t*>(std::memchr(begin, 0, end - f->offset));
  size_t length = stop ? static_cast<size_t>(stop - begin) : end - f->offset;
  return std::string(reinterpret_cast<const char*>(begin), length);
}

size_t PieceEnd(const FrameLayout& layout, std::string_view text, size_t from) {
  size_t end = std::min(text.size(), from + (kMaxFrameSize - layout.size));
  // Backs up while the next piece would start with a UTF-8 continuation byte: with the limit at
  // 100 inside a character begun at 99, the cut is 99. Backing up all the way to `from` would give
  // an empty piece, so the full length is used then.
  size_t cut = end;
  while (cut < text.size() && cut > from && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut > from ? cut : end;
}

}  // namespace hostframe
