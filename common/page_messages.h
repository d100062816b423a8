// Every message between the program and its pages, declared once: its name and its typed fields in
// order. Both ends build and read them through this table, never by list position.
#pragma once

#include <array>
#include <span>
#include <string>

#include "common/process_message.h"

namespace client {

enum class PageMessageKind {
  kHostBridgeCall,      // page -> program: zkcweb and its kin
  kInvokePageFunction,  // program -> page: command 113 in its process-message mode
  kFocusedNodeChanged,  // page -> program
  kQuery,               // page -> program, named after the router's query function
  kQueryCancel,         // page -> program, named after the router's cancel function
  kQuerySuccess,        // program -> page, named after the query function
  kQueryFailure,        // program -> page, named after the query function
  kTrellMessage,        // page -> program: trell.postMessage and trell.request
  kTrellDelivery,       // program -> page: a host's message, or its answer or refusal to a request
  kFocusLeaving,        // page -> program: Tab went past the page's last (or first) element
};

// What a trell delivery carries.
enum class TrellDeliveryKind { kMessage = 0, kAnswer = 1, kRefusal = 2 };

enum class PageField {
  kArg0, kArg1, kArg2, kArg3,
  kFunctionName, kArgument,
  kEditable,
  kFrameIdLow, kFrameIdHigh, kContextId, kRequestId, kRequest, kPersistent,
  kSucceeded, kResponse, kErrorCode, kErrorMessage,
  kText, kFrameUrl, kMainFrame, kDeliveryKind,
  kForward,
};

// kAny: whatever the page passed (a bridge function's own arguments).
enum class PageValue { kAny, kBool, kInt, kString };

struct PageFieldLayout {
  PageField field;
  PageValue type;
};

struct PageMessageLayout {
  PageMessageKind kind;
  // Null where the query router's configuration names the message.
  const char* name;
  std::span<const PageFieldLayout> fields;
};

const PageMessageLayout& PageLayout(PageMessageKind kind);

// Builds one message; fields left unset travel as null. Setting a field the kind does not have,
// or a value of another type, is a programming error and is ignored.
class PageMessageWriter {
 public:
  // `name`: for the kinds the router's configuration names.
  explicit PageMessageWriter(PageMessageKind kind, std::string name = "");
  PageMessageWriter& SetBool(PageField field, bool value);
  PageMessageWriter& SetInt(PageField field, int value);
  PageMessageWriter& SetString(PageField field, std::string value);
  ProcessMessage Take() { return std::move(message_); }

 private:
  PageMessageWriter& Set(PageField field, PageValue type, Value value);
  const PageMessageLayout& layout_;
  ProcessMessage message_;
};

// Reads one message's fields. A field past the message's end, or of another type, reads as false,
// 0 or empty.
class PageMessageReader {
 public:
  PageMessageReader(PageMessageKind kind, const ListValue& args);
  // The message reaches as far as this field.
  bool Has(PageField field) const;
  bool GetBool(PageField field) const;
  int GetInt(PageField field) const;
  std::string GetString(PageField field) const;

 private:
  const Value* At(PageField field) const;
  const PageMessageLayout& layout_;
  const ListValue& args_;
};

// A bridge call as it leaves the web process. The host hears of it through a frame that carries
// the first four arguments as text of at most `widths` bytes each: those strings are cut to that
// (keeping whole characters past the cut, so the frame holds the same bytes), every other string
// (later arguments, values inside lists, seen only by the program's trace) to the widest of them.
ListValue CutHostBridgeCall(ListValue args, const std::array<size_t, 4>& widths);

}  // namespace client
