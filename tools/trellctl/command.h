// The line commands of `trellctl session`: parsing only, so that every rule can be tested alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "trell/host.h"

namespace trellctl {

struct CreateCommand {
  uint32_t id = 0;
  std::optional<uint32_t> xid;  // none: "new", a window of trellctl's own
  std::string url;
  std::optional<trell::Rect> rect;
  bool dev = false;
  std::string query, cancel;
};
struct LoadCommand {
  uint32_t id = 0;
  std::string url;
};
struct RectCommand {
  uint32_t id = 0;
  trell::Rect rect;
};
struct NavCommand {
  uint32_t id = 0;
  trell::Navigation navigation = trell::Navigation::kNone;
};
struct CloseCommand {
  uint32_t id = 0;
};
struct CallCommand {
  uint32_t id = 0;
  std::string function, argument;
  trell::CallMode mode = trell::CallMode::kScript;
};
struct EvalCommand {
  uint32_t id = 0;
  std::string script, world;
  uint32_t request_id = 0;
};
struct PostCommand {
  uint32_t id = 0;
  std::string json;
};
struct AnswerCommand {
  uint32_t id = 0, request_id = 0;
  std::string text;  // the JSON answer, or the refusal's reason
  bool refuse = false;
};
struct OriginsCommand {
  uint32_t id = 0;
  trell::MessageOrigins rule = trell::MessageOrigins::kMainFrameOrigin;
  std::string origins;  // one per line
};
// A browser control: zoom, agent, mute, visible, focus, same-origin.
struct ControlCommand {
  uint32_t id = 0;
  std::string control;  // the verb
  uint32_t number = 0;  // zoom's percent; 1 or 0 for the switches
  std::string text;     // agent's user agent
};
struct CaptureCommand {
  uint32_t id = 0, request_id = 0;
  std::string path;  // absolute; empty: the PNG back in capture-result
  bool pdf = false;  // print: the page as a PDF file at path
};
struct KeysCommand {
  uint32_t id = 0;
  std::string accelerators;  // one a line
};
// Which decisions the host makes for a browser (decision bits), and how long each may take.
struct DecideCommand {
  uint32_t id = 0, kinds = 0, timeout_ms = 0;
};
// A host's answer to one decision-request.
struct DecisionCommand {
  uint32_t request_id = 0;
  trell::DecisionAnswer answer = trell::DecisionAnswer::kDefault;
  std::string path;                 // save: where the download goes (absolute)
  uint32_t window = 0, parent = 0;  // window: the popup's browser and its X window
};
// A standing answer: decision-requests of the kind whose address's host matches the pattern (a
// shell pattern, e.g. *.example.org) are answered at once, the first matching rule deciding.
struct RuleCommand {
  bool allow = false;
  trell::Decision kind = trell::Decision::kNavigation;
  std::string pattern;
};
struct PlaceFocusCommand {
  uint32_t id = 0;
  bool first = true;
};
struct FindCommand {
  uint32_t id = 0, request_id = 0, options = 0;
  std::string text;
};
struct SchemeCommand {
  std::string scheme, domain;
  bool answering = false;  // the host answers the requests itself (serve)
};
// An answer to a resource-request: a whole text body, or a failure.
struct RespondCommand {
  uint32_t request_id = 0, status = 200;
  std::string content_type, body;
  bool fail = false;
  int32_t error = -2;
};
struct CookieGetCommand {
  trell::CookieQuery query;
};
struct CookieSetCommand {
  trell::CookieStore store;
};
struct WaitCommand {
  uint32_t type = 0;
  double seconds = 30;
  std::vector<std::pair<std::string, std::string>> where;  // FIELD=VALUE, all must match
};
struct EmptyCommand {};

using Command = std::variant<EmptyCommand, CreateCommand, LoadCommand, RectCommand, NavCommand, CloseCommand,
                             CallCommand, EvalCommand, PostCommand, AnswerCommand, OriginsCommand, ControlCommand, CaptureCommand, FindCommand, KeysCommand, RespondCommand, DecideCommand, DecisionCommand, RuleCommand, PlaceFocusCommand,
                             SchemeCommand, CookieGetCommand, CookieSetCommand, WaitCommand>;

struct ParseError {
  enum Kind { kUnknownCommand, kMalformed } kind;
  std::string message;
};

// Words split at blanks; "double" and 'single' quotes group, a backslash takes the next character
// as it is. Blank lines and lines starting with # are EmptyCommand.
std::variant<Command, ParseError> ParseCommand(const std::string& line);
std::optional<std::vector<std::string>> SplitWords(const std::string& line);
// "0x1a00007" or "27262983"; nullopt for anything else or 0.
std::optional<uint32_t> ParseXid(const std::string& text);

// The answer the first matching rule gives a decision-request of `kind` about `address` (an
// address, or an origin for permissions): allow or refuse; none when no rule matches.
std::optional<bool> RuleAnswer(const std::vector<RuleCommand>& rules, trell::Decision kind, const std::string& address);

}  // namespace trellctl
