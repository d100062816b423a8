/*
 * Fixes each message kind's field order and types in one constant table, then builds and reads
 * argument lists through it. The writer sizes its list from the kind's row and fills slots by
 * field; the reader turns the same field into the same slot, so two ends sharing the table agree
 * on positions. Changing a row's order therefore changes what travels between them. A separate
 * last step shortens the strings of a bridge call.
 */
#include "common/page_messages.h"

#include <algorithm>
#include <iterator>

#include "common/message_router_common.h"
#include "common/string_util.h"

namespace client {
namespace {

using F = PageField;
using V = PageValue;

// Only four arguments can be addressed by field; a call may hold more, which the reader cannot
// reach but CutHostBridgeCall still trims.
constexpr PageFieldLayout kHostBridgeCallFields[] = {
    {F::kArg0, V::kAny}, {F::kArg1, V::kAny}, {F::kArg2, V::kAny}, {F::kArg3, V::kAny}};
constexpr PageFieldLayout kInvokePageFunctionFields[] = {{F::kFunctionName, V::kString}, {F::kArgument, V::kString}};
constexpr PageFieldLayout kFocusedNodeChangedFields[] = {{F::kEditable, V::kBool}};
// The frame id is 64 bits; lists carry 32-bit integers.
constexpr PageFieldLayout kQueryFields[] = {{F::kFrameIdLow, V::kInt}, {F::kFrameIdHigh, V::kInt},
                                            {F::kContextId, V::kInt},  {F::kRequestId, V::kInt},
                                            {F::kRequest, V::kString}, {F::kPersistent, V::kBool}};
// Request id 0: every request of the context.
constexpr PageFieldLayout kQueryCancelFields[] = {{F::kContextId, V::kInt}, {F::kRequestId, V::kInt}};
// The first three fields match those of the failure layout, so kSucceeded is at index 2 in both
// and can be read before the two are told apart.
constexpr PageFieldLayout kQuerySuccessFields[] = {{F::kContextId, V::kInt}, {F::kRequestId, V::kInt},
                                                   {F::kSucceeded, V::kBool}, {F::kResponse, V::kString}};
constexpr PageFieldLayout kQueryFailureFields[] = {{F::kContextId, V::kInt},
                                                   {F::kRequestId, V::kInt},
                                                   {F::kSucceeded, V::kBool},
                                                   {F::kErrorCode, V::kInt},
                                                   {F::kErrorMessage, V::kString}};

// Request id 0: no answer awaited. The text is the value as JSON.
constexpr PageFieldLayout kTrellMessageFields[] = {{F::kRequestId, V::kInt},
                                                   {F::kMainFrame, V::kBool},
                                                   {F::kFrameUrl, V::kString},
                                                   {F::kText, V::kString}};
constexpr PageFieldLayout kTrellDeliveryFields[] = {
    {F::kDeliveryKind, V::kInt}, {F::kRequestId, V::kInt}, {F::kText, V::kString}};

constexpr PageFieldLayout kFocusLeavingFields[] = {{F::kForward, V::kBool}};

// PageLayout indexes this table by the kind's number, so a new kind needs its row at the same
// position as in the enum. A null name means the writer uses the one its caller passes.
constexpr PageMessageLayout kLayouts[] = {
    {PageMessageKind::kHostBridgeCall, kHostBridgeMessage, kHostBridgeCallFields},
    {PageMessageKind::kInvokePageFunction, kInvokePageFunctionMessage, kInvokePageFunctionFields},
    {PageMessageKind::kFocusedNodeChanged, kFocusedNodeChangedMessage, kFocusedNodeChangedFields},
    {PageMessageKind::kQuery, nullptr, kQueryFields},
    {PageMessageKind::kQueryCancel, nullptr, kQueryCancelFields},
    {PageMessageKind::kQuerySuccess, nullptr, kQuerySuccessFields},
    {PageMessageKind::kQueryFailure, nullptr, kQueryFailureFields},
    {PageMessageKind::kTrellMessage, kTrellMessageName, kTrellMessageFields},
    {PageMessageKind::kTrellDelivery, kTrellDeliveryName, kTrellDeliveryFields},
    {PageMessageKind::kFocusLeaving, kFocusLeavingMessage, kFocusLeavingFields},
};

// Evaluated at compile time: swapping the rows of kQuery (3) and kQueryCancel (4) stops the build
// instead of giving each the other's fields.
constexpr bool InKindOrder() {
  for (size_t i = 0; i < std::size(kLayouts); ++i) {
    if (static_cast<size_t>(kLayouts[i].kind) != i) return false;
  }
  return true;
}
static_assert(InKindOrder(), "the table lists the kinds in their order");

// The field's place in the message, or -1 when the kind has no such field.
int IndexOf(const PageMessageLayout& layout, PageField field) {
  for (size_t i = 0; i < layout.fields.size(); ++i) {
    if (layout.fields[i].field == field) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

// The reference is to static data, so writers and readers can hold it for their whole life.
const PageMessageLayout& PageLayout(PageMessageKind kind) { return kLayouts[static_cast<int>(kind)]; }

PageMessageWriter::PageMessageWriter(PageMessageKind kind, std::string name) : layout_(PageLayout(kind)) {
  // The table's name wins; the caller's counts only where the row has none.
  message_.name = layout_.name ? layout_.name : std::move(name);
  // Every slot exists from the start, so setters may run in any order and a skipped field still
  // holds its place.
  message_.args.resize(layout_.fields.size());
}

// Leaves the message unchanged on a mismatch: SetInt with kEditable finds slot 0 of
// kFocusedNodeChanged, but that slot is declared kBool, so it stays null.
PageMessageWriter& PageMessageWriter::Set(PageField field, PageValue type, Value value) {
  int index = IndexOf(layout_, field);
  if (index < 0) return *this;
  PageValue declared = layout_.fields[index].type;
  if (declared == PageValue::kAny || declared == type) message_.args[index] = std::move(value);
  return *this;
}

PageMessageWriter& PageMessageWriter::SetBool(PageField field, bool value) {
  return Set(field, PageValue::kBool, Value::Bool(value));
}

PageMessageWriter& PageMessageWriter::SetInt(PageField field, int value) {
  return Set(field, PageValue::kInt, Value::Int(value));
}

PageMessageWriter& PageMessageWriter::SetString(PageField field, std::string value) {
  return Set(field, PageValue::kString, Value::String(std::move(value)));
}

// Keeps a reference to the list and copies nothing, so the list must outlive the reader.
PageMessageReader::PageMessageReader(PageMessageKind kind, const ListValue& args)
    : layout_(PageLayout(kind)), args_(args) {}

// Checks the slot against the actual list, which may be shorter than the layout: with four
// entries, a kQuery message yields kRequestId (index 3) but null for kRequest (index 4).
const Value* PageMessageReader::At(PageField field) const {
  int index = IndexOf(layout_, field);
  return index >= 0 && static_cast<size_t>(index) < args_.size() ? &args_[index] : nullptr;
}

// Tests length, not content: a field left unset by the writer still counts as present.
bool PageMessageReader::Has(PageField field) const { return At(field) != nullptr; }

bool PageMessageReader::GetBool(PageField field) const {
  const Value* value = At(field);
  return value && value->GetBool();
}

// A missing field and a sent 0 look alike here; Has tells them apart.
int PageMessageReader::GetInt(PageField field) const {
  const Value* value = At(field);
  return value ? value->GetInt() : 0;
}

std::string PageMessageReader::GetString(PageField field) const {
  const Value* value = At(field);
  return value ? value->GetString() : std::string();
}

namespace {

// Recurses through lists at any depth, applying the width to each string separately rather than to
// their total. Values that are neither strings nor lists come back as they are.
Value CutStrings(const Value& value, size_t width) {
  if (value.type() == Value::Type::kString) {
    std::string text = value.GetString();
    if (text.size() <= width) return value;
    return Value::String(std::string(Utf8PrefixCovering(text, width)));
  }
  if (value.type() != Value::Type::kList) return value;
  ListValue list;
  list.reserve(value.GetList().size());
  for (const Value& item : value.GetList()) list.push_back(CutStrings(item, width));
  return Value::List(std::move(list));
}

}  // namespace

ListValue CutHostBridgeCall(ListValue args, const std::array<size_t, 4>& widths) {
  size_t widest = *std::max_element(widths.begin(), widths.end());
  for (size_t i = 0; i < args.size(); ++i) {
    // The type matters as well as the position. With widths 10, 20, 5 and 8, a string at index 2
    // is cut to 5, but strings inside a list at index 2, or in any argument from index 4 on, are
    // cut to 20. The index test also keeps widths[i] within its four entries.
    bool carried = i < 4 && args[i].type() == Value::Type::kString;
    args[i] = CutStrings(args[i], carried ? widths[i] : widest);
  }
  return args;
}

}  // namespace client
