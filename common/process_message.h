// Messages between the browser process and the web processes: a name and a list of typed values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

typedef struct _GVariant GVariant;

namespace client {

class Value;
using ListValue = std::vector<Value>;

class Value {
 public:
  enum class Type { kNull, kBool, kInt, kDouble, kString, kList };

  Value() = default;
  static Value Bool(bool v) { return Value(Data(std::in_place_index<1>, v)); }
  static Value Int(int v) { return Value(Data(std::in_place_index<2>, v)); }
  static Value Double(double v) { return Value(Data(std::in_place_index<3>, v)); }
  static Value String(std::string v) { return Value(Data(std::in_place_index<4>, std::move(v))); }
  static Value List(ListValue v) { return Value(Data(std::in_place_index<5>, std::make_shared<ListValue>(std::move(v)))); }

  Type type() const { return static_cast<Type>(data_.index()); }
  bool GetBool() const { return type() == Type::kBool && std::get<1>(data_); }
  int GetInt() const { return type() == Type::kInt ? std::get<2>(data_) : 0; }
  double GetDouble() const { return type() == Type::kDouble ? std::get<3>(data_) : 0.0; }
  // A value of another kind reads as an empty string.
  std::string GetString() const { return type() == Type::kString ? std::get<4>(data_) : std::string(); }
  const ListValue& GetList() const;

  bool operator==(const Value& other) const;

 private:
  using Data = std::variant<std::monostate, bool, int, double, std::string, std::shared_ptr<ListValue>>;
  explicit Value(Data data) : data_(std::move(data)) {}
  Data data_;
};

struct ProcessMessage {
  std::string name;
  ListValue args;
};

// A readable form for traces: s:"text", i:5, b:true, d:2.5, null, l:[...].
std::string DescribeList(const ListValue& list);

// The typed list as bytes, the form both transports carry.
std::string EncodeList(const ListValue& list);
// False when the bytes are not exactly one list.
bool DecodeList(const uint8_t* data, size_t size, ListValue* list);

// The wire form inside the engine's user messages: one byte string holding the typed list.
GVariant* ListToVariant(const ListValue& list);
// Anything that does not decode whole reads as an empty list.
ListValue ListFromVariant(GVariant* variant);

}  // namespace client
