/*
 * Turns a list of typed values into bytes and back so that it can cross between processes, and
 * into readable text for traces. Encoding writes the outer list's count, then recurses through
 * Encode with one tag byte before each value. Decoding walks the same layout with one cursor that
 * ReadList and ReadValue share, calling each other for nested lists; the first malformed value
 * ends the whole walk. The variant functions wrap that same byte form in a GVariant.
 */
#include "common/process_message.h"

#include <glib.h>

#include <cstdio>
#include <cstring>

#include "common/string_util.h"

namespace client {

// The static empty list lets a value of another kind still return a reference that stays valid
// after the call.
const ListValue& Value::GetList() const {
  static const ListValue kEmpty;
  return type() == Type::kList ? *std::get<5>(data_) : kEmpty;
}

bool Value::operator==(const Value& other) const {
  if (type() != other.type()) return false;
  // Lists are held by shared pointer, so comparing the variants would compare addresses and call
  // two separately built lists [1] unequal.
  if (type() == Type::kList) return GetList() == other.GetList();
  return data_ == other.data_;
}

namespace {

// Lists travel as one byte string with a tag per value: GVariant's own nesting stops short of
// the 64 array levels a page may send.
enum Tag : uint8_t { kTagNull = 'n', kTagFalse = 'f', kTagTrue = 't', kTagInt = 'i', kTagDouble = 'd',
                     kTagString = 's', kTagList = 'l' };
constexpr int kMaxDecodeDepth = 256;

// Low byte first on every machine: 258 becomes 02 01 00 00, which ReadU32 puts together again.
void PutU32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

void Encode(const Value& value, std::string* out) {
  switch (value.type()) {
    case Value::Type::kBool: out->push_back(value.GetBool() ? kTagTrue : kTagFalse); return;
    case Value::Type::kInt:
      out->push_back(kTagInt);
      PutU32(out, static_cast<uint32_t>(value.GetInt()));
      return;
    case Value::Type::kDouble: {
      out->push_back(kTagDouble);
      double d = value.GetDouble();
      char bytes[8];
      std::memcpy(bytes, &d, 8);
      out->append(bytes, 8);
      return;
    }
    case Value::Type::kString: {
      // Both ends hand strings to the script engine, which takes UTF-8 only.
      std::string text = ValidUtf8(value.GetString());
      out->push_back(kTagString);
      // The length is taken after the repair, which can lengthen the text: one stray byte becomes
      // the three of U+FFFD.
      PutU32(out, static_cast<uint32_t>(text.size()));
      out->append(text);
      return;
    }
    case Value::Type::kList:
      out->push_back(kTagList);
      PutU32(out, static_cast<uint32_t>(value.GetList().size()));
      for (const Value& v : value.GetList()) Encode(v, out);
      return;
    case Value::Type::kNull: break;
  }
  out->push_back(kTagNull);
}

class Decoder {
 public:
  Decoder(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  bool AtEnd() const { return p_ == end_; }

  bool ReadU32(uint32_t* v) {
    if (end_ - p_ < 4) return false;
    *v = uint32_t{p_[0]} | uint32_t{p_[1]} << 8 | uint32_t{p_[2]} << 16 | uint32_t{p_[3]} << 24;
    p_ += 4;
    return true;
  }

  // The outer list has depth 0 and each nested one adds 1, so depth 256 still decodes and 257
  // fails, which bounds the recursion. Nothing is reserved from the count: one that is too large
  // fails once the bytes run out, as each value takes at least its tag.
  bool ReadList(ListValue* list, int depth) {
    uint32_t count;
    if (!ReadU32(&count) || depth > kMaxDecodeDepth) return false;
    for (uint32_t i = 0; i < count; ++i) {
      Value v;
      if (!ReadValue(&v, depth)) return false;
      list->push_back(std::move(v));
    }
    return true;
  }

  bool ReadValue(Value* value, int depth) {
    if (p_ >= end_) return false;
    uint8_t tag = *p_++;
    uint32_t u;
    switch (tag) {
      case kTagNull: *value = Value(); return true;
      case kTagFalse: *value = Value::Bool(false); return true;
      case kTagTrue: *value = Value::Bool(true); return true;
      case kTagInt:
        if (!ReadU32(&u)) return false;
        *value = Value::Int(static_cast<int>(u));
        return true;
      case kTagDouble: {
        if (end_ - p_ < 8) return false;
        double d;
        std::memcpy(&d, p_, 8);
        p_ += 8;
        *value = Value::Double(d);
        return true;
      }
      case kTagString:
        if (!ReadU32(&u) || static_cast<size_t>(end_ - p_) < u) return false;
        // Whatever the other process sent, what is read is UTF-8.
        *value = Value::String(ValidUtf8(std::string_view(reinterpret_cast<const char*>(p_), u)));
        p_ += u;
        return true;
      case kTagList: {
        ListValue list;
        if (!ReadList(&list, depth + 1)) return false;
        *value = Value::List(std::move(list));
        return true;
      }
      default: return false;
    }
  }

 private:
  // Borrowed bytes: the buffer must outlive the decoder.
  const uint8_t* p_;
  const uint8_t* end_;
};

std::string Describe(const Value& value) {
  switch (value.type()) {
    case Value::Type::kBool: return value.GetBool() ? "b:true" : "b:false";
    case Value::Type::kInt: return "i:" + std::to_string(value.GetInt());
    case Value::Type::kDouble: {
      char buffer[32];
      std::snprintf(buffer, sizeof(buffer), "d:%g", value.GetDouble());
      return buffer;
    }
    case Value::Type::kString: return "s:\"" + value.GetString() + "\"";
    case Value::Type::kList: return "l:" + DescribeList(value.GetList());
    case Value::Type::kNull: break;
  }
  return "null";
}

}  // namespace

std::string DescribeList(const ListValue& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + Describe(list[i]);
  return out + "]";
}

// The outer list carries no tag of its own: [true] becomes 01 00 00 00 74, and an empty list is
// four zero bytes.
std::string EncodeList(const ListValue& list) {
  std::string bytes;
  PutU32(&bytes, static_cast<uint32_t>(list.size()));
  for (const Value& value : list) Encode(value, &bytes);
  return bytes;
}

// Values are appended, so the caller should pass an empty list. Bytes left over count as failure,
// and failure also drops what was already decoded.
bool DecodeList(const uint8_t* data, size_t size, ListValue* list) {
  Decoder decoder(data, size);
  if (decoder.ReadList(list, 0) && decoder.AtEnd()) return true;
  list->clear();
  return false;
}

GVariant* ListToVariant(const ListValue& list) {
  std::string bytes = EncodeList(list);
  // GLib copies the bytes, so the local string may go; the new variant has a floating reference.
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

ListValue ListFromVariant(GVariant* variant) {
  ListValue list;
  if (!variant || !g_variant_is_of_type(variant, G_VARIANT_TYPE_BYTESTRING)) return list;
  gsize size = 0;
  const auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(variant, &size, 1));
  Decoder decoder(data, size);
  // A message that does not decode whole is read as an empty list.
  if (!decoder.ReadList(&list, 0)) list.clear();
  return list;
}

}  // namespace client
