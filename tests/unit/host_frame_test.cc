// The frame codec: every type's fields round-trip at their offsets, texts obey the field rules,
// and a reader never runs past a field or a frame.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "zkcipc/host_frame.h"

namespace hostframe {
namespace {

// A distinctive value per field, so that a field written at the wrong offset shows.
int64_t IntFor(const FieldLayout& f) {
  // The offset is mixed into each value, so two fields of one kind normally differ. For 16-bit
  // fields it is taken modulo 256 to stay in range: offset 300 gives 0x1200 + 44 = 0x122C. The
  // signed kinds get negative values to show a lost sign, and the 64-bit one lies below -(2^40),
  // so cutting it to 32 bits shows as well.
  switch (f.kind) {
    case Kind::kU16: return 0x1200 + f.offset % 256;
    case Kind::kI32: return -1000 - static_cast<int64_t>(f.offset);
    case Kind::kI64: return -(int64_t{1} << 40) - f.offset;
    default: return 0x01000000 + f.offset;
  }
}

std::string TextFor(const FieldLayout& f) {
  // A fixed field is filled a little over half, for example 33 characters in a 64-byte field,
  // which leaves room for the terminator. A text that runs to the end has no width to go by, so it
  // gets a length of its own.
  size_t length = f.kind == Kind::kTextToEnd ? 37 : f.width / 2 + 1;
  std::string text;
  // The alphabet starts at a letter chosen by the offset, so a read that begins one byte off
  // returns a different text.
  for (size_t i = 0; i < length; ++i) text += static_cast<char>('a' + (f.offset + i) % 26);
  return text;
}

bool IsText(const FieldLayout& f) { return f.kind == Kind::kText || f.kind == Kind::kTextToEnd; }

// The first protocol's twenty types are all there, once; what came after them follows them.
TEST(HostFrame, TableCoversTheFirstTwentyTypesOnce) {
  std::set<uint32_t> types;
  for (const FrameLayout& layout : AllLayouts()) {
    EXPECT_TRUE(types.insert(layout.type).second) << layout.type;
    for (const FieldLayout& f : layout.fields) {
      // A text that runs to the end lies beyond the fixed size of its layout, so the bound applies
      // to the other kinds alone.
      if (f.kind != Kind::kTextToEnd) {
        EXPECT_LE(f.offset + f.width, layout.size) << layout.name;
      }
      EXPECT_GE(f.offset, kHeaderSize) << layout.name;
    }
  }
  for (uint32_t type = 101; type <= 120; ++type) EXPECT_TRUE(types.count(type)) << type;
  EXPECT_EQ(*types.begin(), 101u);
  // The set is sorted and free of duplicates. With 101 as its smallest member and n members in
  // all, a largest member of 100 + n leaves no room for a gap.
  EXPECT_EQ(*types.rbegin(), 100u + types.size()) << "types follow one another";
  EXPECT_EQ(FindLayout(100), nullptr);
  EXPECT_EQ(FindLayout(*types.rbegin() + 1), nullptr);
}

TEST(HostFrame, EveryTypeRoundTripsEveryField) {
  for (const FrameLayout& layout : AllLayouts()) {
    SCOPED_TRACE(layout.name);
    FrameWriter writer(layout.type, 0xABCD1234);
    size_t extra = 0;
    // All fields are written before any is read back, so two fields that overlap damage each other
    // and fail below.
    for (const FieldLayout& f : layout.fields) {
      if (IsText(f)) {
        writer.SetText(f.field, TextFor(f));
        if (f.kind == Kind::kTextToEnd) extra = TextFor(f).size();
      } else {
        writer.Set(f.field, IntFor(f));
      }
    }
    const auto& bytes = writer.bytes();
    // Only a text that runs to the end adds to the fixed size. This is an ASSERT because the lines
    // below index into the bytes.
    ASSERT_EQ(bytes.size(), layout.size + extra);
    FrameReader reader(bytes);
    EXPECT_EQ(reader.size(), bytes.size());
    EXPECT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 8), "ipc_");
    EXPECT_EQ(reader.connection_id(), 0xABCD1234u);
    EXPECT_EQ(reader.type(), static_cast<uint32_t>(layout.type));
    EXPECT_EQ(LoadU32(&bytes[12]), 0u) << "reserved";
    for (const FieldLayout& f : layout.fields) {
      if (IsText(f)) {
        EXPECT_EQ(reader.GetText(f.field), TextFor(f)) << "offset " << f.offset;
      } else {
        EXPECT_EQ(reader.Get(f.field), IntFor(f)) << "offset " << f.offset;
      }
    }
  }
}

TEST(HostFrame, KnownBytesOfTheGreeting) {
  FrameWriter writer(kConnected, 7);
  const auto& b = writer.bytes();
  ASSERT_EQ(b.size(), 144u);
  // Little-endian words: the size 144, the magic, the connection id 7, a reserved zero and the
  // type 110.
  const uint8_t header[20] = {144, 0, 0, 0, 'i', 'p', 'c', '_', 7, 0, 0, 0, 0, 0, 0, 0, 110, 0, 0, 0};
  EXPECT_TRUE(std::equal(header, header + 20, b.begin()));
  for (size_t i = 20; i < b.size(); ++i) EXPECT_EQ(b[i], 0) << i;
}

// One text written to one field: `written` is the length handed to SetText, and `terminated` tells
// whether a zero byte is left anywhere in the field afterwards.
struct TextCase {
  const char* name;
  FrameType type;
  Field field;
  size_t written;
  size_t read;  // bytes read back
  bool terminated;
  friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
};

class TextFieldTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextFieldTest, CutToTheFieldAndTerminatedOnlyWhenShorter) {
  const TextCase& c = GetParam();
  std::string text(c.written, 'u');
  FrameWriter writer(c.type);
  writer.SetText(c.field, text);
  const FieldLayout* f = FindField(*FindLayout(c.type), c.field);
  const auto& b = writer.bytes();
  EXPECT_EQ(FrameReader(b).GetText(c.field), std::string(c.read, 'u'));
  bool has_zero = false;
  // The text consists of 'u' alone, so a zero found here can only be padding. 511 characters in a
  // 512-byte field leave one zero; 512 leave none, and the reader then has to stop by the width.
  for (size_t i = f->offset; i < f->offset + f->width; ++i) has_zero |= b[i] == 0;
  EXPECT_EQ(has_zero, c.terminated);
}

INSTANTIATE_TEST_SUITE_P(
    HostFrame, TextFieldTest,
    ::testing::Values(TextCase{"AddressOf600CutTo512", kAddressChanged, Field::kUrl, 600, 512, false},
                      TextCase{"AddressOf512Unterminated", kAddressChanged, Field::kUrl, 512, 512, false},
                      TextCase{"AddressOf511Terminated", kAddressChanged, Field::kUrl, 511, 511, true},
                      TextCase{"TitleOf70CutTo64", kTitleChanged, Field::kTitle, 70, 64, false},
                      TextCase{"EmptyTitle", kTitleChanged, Field::kTitle, 0, 0, true},
                      TextCase{"PageCallArgumentTwoCutTo1024", kPageCall, Field::kArg2, 2000, 1024, false},
                      TextCase{"CookieValueCutTo256", kCookieQueryResult, Field::kValue, 300, 256, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostFrame, ReaderStopsAtTheFieldsEnd) {
  FrameWriter writer(kPageCall);
  // The 32 characters fill the first argument completely, with no zero after them. A reader that
  // looked just for a terminator would run on past the field.
  writer.SetText(Field::kArg0, std::string(32, 'a')).SetText(Field::kArg1, "next");
  EXPECT_EQ(FrameReader(writer.bytes()).GetText(Field::kArg0), std::string(32, 'a'));
}

TEST(HostFrame, ShortFramesReadMissingFieldsAsZero) {
  FrameWriter full(kCreateBrowser, 1);
  full.Set(Field::kWindowId, 5).Set(Field::kParentWindow, 77).SetText(Field::kUrl, "http://x/");
  std::vector<uint8_t> bytes = full.bytes();
  // The window id ends at byte 28: with 27 bytes it is incomplete and reads as 0, with 28 it reads
  // as 5. Texts behave differently and give what has arrived: the address starts at byte 60, so 63
  // bytes yield "htt".
  struct Case {
    size_t keep;
    int64_t window;
    int64_t parent;
    std::string url;
  } cases[] = {
      {20, 0, 0, ""}, {27, 0, 0, ""}, {28, 5, 0, ""}, {36, 5, 77, ""}, {63, 5, 77, "htt"}, {636, 5, 77, "http://x/"},
  };
  for (const Case& c : cases) {
    // The size word in the cut copy still names the full frame, so the reader has to go by the
    // bytes it was given.
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + c.keep);
    FrameReader reader(cut);
    EXPECT_EQ(reader.Get(Field::kWindowId), c.window) << c.keep;
    EXPECT_EQ(reader.Get(Field::kParentWindow), c.parent) << c.keep;
    EXPECT_EQ(reader.GetText(Field::kUrl), c.url) << c.keep;
    EXPECT_EQ(reader.GetText(Field::kCancelFunction), "") << c.keep;
  }
  EXPECT_EQ(FrameReader(std::span<const uint8_t>()).type(), 0u);
}

TEST(HostFrame, ToTheEndTextsSizeTheFrame) {
  FrameWriter writer(kLoadUrl, 1);
  writer.SetText(Field::kUrl, "http://example.test/");
  // 32 fixed bytes plus the 20 characters of the address; no terminator is counted.
  EXPECT_EQ(writer.bytes().size(), 32u + 20u);
  EXPECT_EQ(FrameReader(writer.bytes()).size(), 52u);
  // The second SetText replaces the first text. 32 + 70000 bytes would pass the limit, so the text
  // is cut until the frame is exactly kMaxFrameSize long.
  writer.SetText(Field::kUrl, std::string(70000, 'x'));
  EXPECT_EQ(writer.bytes().size(), static_cast<size_t>(kMaxFrameSize)) << "a frame never outgrows the receive buffer";
}

}  // namespace
}  // namespace hostframe
