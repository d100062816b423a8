/*
 * Turns one line of text into a typed command value or an error, and finds the standing rule that
 * answers a decision-request. ParseCommand splits the line into words, picks a branch by the first
 * word, and lets that branch check word count, options and numbers through the helpers above it
 * before filling one struct of the Command variant. Parsing carries nothing out, and the first
 * problem found ends it with a ParseError. RuleAnswer stands apart: it takes rules such as the
 * allow and refuse lines produce, in the order its caller holds them, and tests them against the
 * host of an address.
 */
#include "command.h"

#include <fnmatch.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <unistd.h>

namespace trellctl {
namespace {

using Words = std::vector<std::string>;

// Accepts the text only when the whole of it is one number that fits T. std::from_chars skips no
// blanks and takes no plus sign, and a minus only for signed types, so for uint32_t "42" gives 42
// while "", " 42", "-1", "42x" and "4294967296" all give nullopt.
template <typename T>
std::optional<T> ParseNumber(const std::string& text, int base = 10) {
  T value{};
  const char* begin = text.data();
  const char* end = begin + text.size();
  auto [stop, error] = std::from_chars(begin, end, value, base);
  // from_chars stops quietly at the first character it can't use, so the stop != end test is what
  // rejects "42x"; overflow arrives as an error code.
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// The plain ParseError converts to whichever result the caller returns: a variant of Options, a
// variant of Command, or an optional error.
ParseError Malformed(std::string message) { return {ParseError::kMalformed, std::move(message)}; }

// Splits words into positionals and --options; `flags` take no value, `valued` take the next word.
struct Options {
  Words positional;
  // Options in the order typed, names without the leading dashes; flags are stored with an empty
  // value. Repeats are kept, and Get returns the first one.
  std::vector<std::pair<std::string, std::string>> given;
  bool Has(const std::string& name) const {
    for (const auto& [n, v] : given) {
      if (n == name) return true;
    }
    return false;
  }
  // An absent option and one given an empty value both yield "", so callers that must tell them
  // apart ask Has first.
  std::string Get(const std::string& name) const {
    for (const auto& [n, v] : given) {
      if (n == name) return v;
    }
    return {};
  }
};

// Starts at index `first` so that the verb, and for cookie the subcommand, don't count as
// positionals. Options may stand before, between or after the positionals. `words` must not be
// empty, since the error text names words[0].
std::variant<Options, ParseError> SplitOptions(const Words& words, size_t first, const std::vector<std::string>& flags,
                                               const std::vector<std::string>& valued) {
  Options out;
  for (size_t i = first; i < words.size(); ++i) {
    const std::string& w = words[i];
    // A bare "--" is too short to be an option and stays a positional. Quotes are already gone by
    // now, so a quoted word that begins with two dashes is read as an option as well.
    if (w.size() > 2 && w.compare(0, 2, "--") == 0) {
      std::string name = w.substr(2);
      bool is_flag = false, is_valued = false;
      for (const auto& f : flags) is_flag |= f == name;
      for (const auto& v : valued) is_valued |= v == name;
      if (is_flag) {
        out.given.emplace_back(name, "");
      } else if (is_valued) {
        if (i + 1 >= words.size()) return Malformed("option " + w + " needs a value");
        // Takes the next word whatever it looks like, even one starting with dashes, and moves i
        // past it so that it isn't read again as a positional.
        out.given.emplace_back(name, words[++i]);
      } else {
        return Malformed("unknown option " + w + " for " + words[0]);
      }
    } else {
      out.positional.push_back(w);
    }
  }
  return out;
}

// Serves window ids, request ids and other unsigned values such as percentages, statuses and
// timeouts. Zero is accepted here, unlike in ParseXid.
std::optional<uint32_t> ParseId(const std::string& text) { return ParseNumber<uint32_t>(text); }

// min and max count the verb too, so "load ID URL" is 3. Success is reported as EmptyCommand, a
// mere placeholder: callers test for ParseError and otherwise ignore it. The result has
// ParseCommand's own return type, so a failing branch returns it unchanged. The usage text is
// copied into the message, so the pointer need only last for the call.
std::variant<Command, ParseError> Expect(const Words& words, size_t min, size_t max, const char* usage) {
  if (words.size() < min || words.size() > max) return Malformed(std::string("usage: ") + usage);
  return EmptyCommand{};
}

// --id N into `request_id`; the error when N is not an id.
std::optional<ParseError> TakeRequestId(const Options& o, uint32_t* request_id) {
  // Without --id the target keeps the value it had, which is 0 in the command structs that use
  // this.
  if (!o.Has("id")) return std::nullopt;
  auto request = ParseId(o.Get("id"));
  if (!request) return Malformed("bad --id '" + o.Get("id") + "'");
  *request_id = *request;
  return std::nullopt;
}

// The program's working folder is its own: a path it is to write goes to it absolute.
std::optional<trell::Decision> DecisionKind(const std::string& word) {
  if (word == "navigation") return trell::Decision::kNavigation;
  if (word == "new-window") return trell::Decision::kNewWindow;
  if (word == "permission") return trell::Decision::kPermission;
  if (word == "download") return trell::Decision::kDownload;
  if (word == "tab-out") return trell::Decision::kTabOut;
  return std::nullopt;
}

// Only joins the working folder and the path: in /tmp, "a/../b.pdf" becomes "/tmp/a/../b.pdf",
// with dots and "~" left as typed. An empty path stays empty, which matters to capture, where an
// empty path has a meaning of its own.
std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  // With a null buffer and size 0, glibc allocates a string of the needed length, which must be
  // released with free. If the call fails, the path is returned as it was given, and freeing null
  // does nothing.
  char* here = getcwd(nullptr, 0);
  std::string absolute = here ? std::string(here) + "/" + path : path;
  free(here);
  return absolute;
}

// Declares `var` as the parsed Options, or returns the error from the enclosing function. It
// expands to several statements, so it needs a braced block and can't be the body of a bare if.
// The arguments are variadic because the preprocessor splits {"rect", "query"} at its comma;
// __VA_ARGS__ joins the pieces again. `var` refers into the local result, so both last until the
// end of the block.
#define TRY_OPTIONS(var, ...)                        \
  auto var##_parsed = SplitOptions(__VA_ARGS__);     \
  if (auto* e = std::get_if<ParseError>(&var##_parsed)) return *e; \
  Options& var = std::get<Options>(var##_parsed)

}  // namespace

// A scanner with two pieces of state: the open quote character, or 0, and whether a word has
// begun. Quotes join with the text around them, so a"b c"d is the single word "ab cd". Gives
// nullopt for an unclosed quote or a backslash with nothing after it.
std::optional<std::vector<std::string>> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < line.size()) {
        word += line[++i];
      } else {
        word += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      // Set at the opening quote, so that "" still produces a word, an empty one. Commands with a
      // fixed word count rely on this to accept an empty argument.
      in_word = true;
    } else if (c == '\\') {
      if (i + 1 >= line.size()) return std::nullopt;
      word += line[++i];
      in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (quote) return std::nullopt;
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::optional<uint32_t> ParseXid(const std::string& text) {
  std::optional<uint32_t> xid;
  // from_chars doesn't understand a 0x prefix even in base 16, so it is cut off first. A lone "0x"
  // fails the size test, goes to the decimal branch and is rejected at the x.
  if (text.size() > 2 && (text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0)) {
    xid = ParseNumber<uint32_t>(text.substr(2), 16);
  } else {
    xid = ParseNumber<uint32_t>(text);
  }
  // An empty optional never equals 0u, so a failed parse passes this test and is returned as
  // nullopt below.
  if (xid == 0u) return std::nullopt;
  return xid;
}

// The branches are independent and the verbs distinct, so their order doesn't matter. A new
// command needs a struct in the Command variant and a branch here that returns on every path; a
// branch that falls through ends in the unknown command error.
std::variant<Command, ParseError> ParseCommand(const std::string& line) {
  auto split = SplitWords(line);
  if (!split) return Malformed("unterminated quote or trailing backslash");
  const Words& words = *split;
  // Indexing an empty first word is fine: it reads the string's terminating null, and the line
  // goes on to be an unknown command. Only the first word is tested for #, so a # further along is
  // an ordinary argument.
  if (words.empty() || words[0][0] == '#') return EmptyCommand{};
  const std::string& verb = words[0];

  if (verb == "create") {
    static const char* usage = "create ID XID|new URL [--rect L,T,R,B] [--dev] [--query NAME] [--cancel NAME]";
    TRY_OPTIONS(o, words, 1, {"dev"}, {"rect", "query", "cancel"});
    if (o.positional.size() != 3) return Malformed(std::string("usage: ") + usage);
    CreateCommand c;
    auto id = ParseId(o.positional[0]);
    if (!id) return Malformed("bad window id '" + o.positional[0] + "': expected a number");
    c.id = *id;
    // For "new", xid is left without a value, which is how the command's receiver tells the two
    // forms apart.
    if (o.positional[1] != "new") {
      c.xid = ParseXid(o.positional[1]);
      if (!c.xid) return Malformed("bad XID '" + o.positional[1] + "': expected 0xHEX, a number, or new");
    }
    c.url = o.positional[2];
    if (o.Has("rect")) {
      auto parts = o.Get("rect");
      int32_t v[4];
      size_t at = 0;
      for (int i = 0; i < 4; ++i) {
        // The first three numbers end at a comma, the fourth at the end of the text. For
        // "10,20,300,400" the commas are found at 2, 5 and 9, and the last piece is "400". With
        // too few numbers the search gives npos and n stays empty; with five, the last piece is
        // "4,5"-like and fails as a number.
        size_t comma = i < 3 ? parts.find(',', at) : parts.size();
        auto n = comma == std::string::npos ? std::nullopt : ParseNumber<int32_t>(parts.substr(at, comma - at));
        if (!n) return Malformed("bad --rect '" + parts + "': expected L,T,R,B");
        v[i] = *n;
        at = comma + 1;
      }
      // Equal edges are refused too: "0,0,0,100" has no width.
      if (v[2] <= v[0] || v[3] <= v[1]) return Malformed("bad --rect '" + parts + "': right/bottom must exceed left/top");
      c.rect = trell::Rect{v[0], v[1], v[2], v[3]};
    }
    c.dev = o.Has("dev");
    c.query = o.Get("query");
    c.cancel = o.Get("cancel");
    return c;
  }
  if (verb == "load") {
    if (auto e = Expect(words, 3, 3, "load ID URL"); std::holds_alternative<ParseError>(e)) return e;
    auto id = ParseId(words[1]);
    if (!id) return Malformed("bad window id '" + words[1] + "'");
    return LoadCommand{*id, words[2]};
  }
  if (verb == "rect") {
    if (auto e = Expect(words, 6, 6, "rect ID L T R B"); std::holds_alternative<ParseError>(e)) return e;
    auto id = ParseId(words[1]);
    if (!id) return Malformed("bad window id '" + words[1] + "'");
    int32_t v[4];
    for (int i = 0; i < 4; ++i) {
      // Coordinates are signed, so a window may start at a negative position. This branch doesn't
      // split options, and a leading minus needs no special care.
      auto n = ParseNumber<int32_t>(words[2 + i]);
      if (!n) return Malformed("bad coordinate '" + words[2 + i] + "'");
      v[i] = *n;
    }
    return RectCommand{*id, {v[0], v[1], v[2], v[3]}};
  }
  if (verb == "nav") {
    if (auto e = Expect(words, 3, 3, "nav ID back|forward|reload|reload-nocache|stop"); std::holds_alternative<ParseError>(e)) {
      return e;
    }
    auto id = ParseId(words[1]);
    if (!id) return Malformed("bad window id '" + words[1] + "'");
    static const std::pair<const char*, trell::Navigation> kNavigations[] = {
        {"back", trell::Navigation::kBack},     {"forward", trell::Navigation::kForward},
        {"reload", trell::Navigation::kReload}, {"reload-nocache", trell::Navigation::kReloadNoCache},
        {"stop", trell::Navigation::kStop}};
    for (const auto& [name, code] : kNavigations) {
      if (words[2] == name) return NavCommand{*id, code};
    }
    return Malformed("bad navigation '" + words[2] + "': expected back, forward, reload, reload-nocache or stop");
  }
  if (verb == "close") {
    if (auto e = Expect(words, 2, 2, "close ID"); std::holds_alternative<ParseError>(e)) return e;
    auto id = ParseId(words[1]);
    if (!id) return Malformed("bad window id '" + words[1] + "'");
    return CloseCommand{*id};
  }
  if (verb == "call") {
    TRY_OPTIONS(o, words, 1, {"message"}, {});
    if (o.positional.size() != 3) return Malformed("usage: call ID FUNCTION ARG [--message]");
    auto id = ParseId(o.positional[0]);
    if (!id) return Malformed("bad window id '" + o.positional[0] + "'");
    return CallCommand{*id, o.positional[1], o.positional[2],
                       o.Has("message") ? trell::CallMode::kMessage : trell::CallMode::kScript};
  }
  if (verb == "eval") {
    TRY_OPTIONS(o, words, 1, {}, {"world", "id"});
    if (o.positional.size() != 2) return Malformed("usage: eval ID SCRIPT [--world NAME] [--id N]");
    auto id = ParseId(o.positional[0]);
    if (!id) return Malformed("bad window id '" + o.positional[0] + "'");
    // request_id isn't listed, so it starts at 0 and changes only if --id was given.
    EvalCommand c{*id, o.positional[1], o.Get("world")};
    if (auto e = TakeRequestId(o, &c.request_id)) return *e;
    return c;
  }
  if (verb == "post") {
    if (auto e = Expect(words, 3, 3, "post ID JSON"); std::holds_alternative<ParseError>(e)) return e;
    auto id = ParseId(words[1]);
    if (!id) return Malformed("bad window id '" + words[1] + "'");
    return PostCommand{*id, words[2]};
  }
  if (verb == "answer") {
    TRY_OPTIONS(o, words, 1, {"refuse"}, {});
    if (o.positional.size() != 3) return Malformed("usage: answer ID REQUEST JSON|REASON [--refuse]");
    auto id = ParseId(o.positional[0]);
    if (!id) return Malformed("bad window id '" + o.positional[0] + "'");
    auto request = ParseId(o.positional[1]);
    if (!request) return Malformed("bad request id '" + o.positional[1] + "'");
    return AnswerCommand{*id, *request, o.positional[2], o.Has("refuse")};
  }
  if (verb == "origins") {
    if (words.size() < 3) return Malformed("usage: origins ID main|any|ORIGIN...");
    auto id = ParseId(words[1]);
    if (!id) return Malformed("bad window id '" + words[1] + "'");
    OriginsCommand c{*id};
    // "main" and "any" are keywords only when they stand alone. With more words after them they
    // are taken as entries of the list. "main" needs no assignment, since kMainFrameOrigin is the
    // struct's default.
    if (words.size() == 3 && words[2] == "main") return c;
    if (words.size() == 3 && words[2] == "any") {
      c.rule = trell::MessageOrigins::kAnyFrame;
      return c;
    }
    c.rule = trell::MessageOrigins::kListed;
    // Every entry ends with a newline, the last one too: two origins A and B give "A\nB\n".
    for (size_t i = 2; i < words.size(); ++i) c.origins += words[i] + "\n";
    return c;
  }
  if (verb == "zoom") {
    if (auto e = Expect(words, 3, 3, "zoom ID PERCENT"); std::holds_alternative<ParseError>(e)) return e;
    auto id = ParseId(words[1]);
    // Takes a bare whole number: "150" is accepted, "150%" is not. Both numbers are parsed before
    // either is checked, but a bad window id is reported first.
    auto percent = ParseId(words[2]);
    if (!id) return Malformed("bad window id '" + words[1] + "'");
    if (!percent) return Malformed("bad zoom '" + words[2] + "': expected a percentage");
    return ControlCommand{*id, verb, *percent, ""};
  }
  if (verb == "agent") {
    if (auto e = Expect(words, 2, 3, "agent ID [USER-AGENT]"); std::holds_alternative<ParseError>(e)) return e;
    auto id = ParseId(words[1]);
    if (!id) return Malformed("bad window id '" + words[1] + "'");
    // Without the third word the text is empty; the receiver sees no difference between that and
    // an explicit "".
    return ControlCommand{*id, verb, 0, words.size() == 3 ? words[2] : ""};
  }
  if (verb == "mute" || verb == "visible" || verb == "focus" || verb == "same-origin") {
    // Kept in a named string because Expect takes a plain pointer, which must stay valid during
    // the call.
    const std::string usage = verb + " ID on|off";
    if (auto e = Expect(words, 3, 3, usage.c_str()); std::holds_alternative<ParseError>(e)) return e;
    auto id = ParseId(words[1]);
    if (!id) return Malformed("bad window id '" + words[1] + "'");
    if (words[2] != "on" && words[2] != "off") return Malformed("bad switch '" + words[2] + "': expected on or off");
    return ControlCommand{*id, verb, words[2] == "on" ? 1u : 0u, ""};
  }
  if (verb == "print") {
    TRY_OPTIONS(o, words, 1, {}, {"id"});
    if (o.positional.size() != 2) return Malformed("usage: print ID PATH [--id N]");
    auto id = ParseId(o.positional[0]);
    if (!id) return Malformed("bad window id '" + o.positional[0] + "'");
    // Shares its struct with capture; the final true is what marks this as the PDF form. Here the
    // path is required.
    CaptureCommand c{*id, 0, AbsolutePath(o.positional[1]), true};
    if (auto e = TakeRequestId(o, &c.request_id)) return *e;
    return c;
  }
  if (verb == "decide") {
    TRY_OPTIONS(o, words, 1, {}, {"timeout"});
    if (o.positional.empty()) return Malformed("usage: decide ID navigation|new-window|permission|download|none... [--timeout MS]");
    auto id = ParseId(o.positional[0]);
    if (!id) return Malformed("bad window id '" + o.positional[0] + "'");
    DecideCommand c{*id};
    for (size_t i = 1; i < o.positional.size(); ++i) {
      // Adds no bit, so "decide 1 none" and "decide 1" both leave kinds at 0.
      if (o.positional[i] == "none") continue;
      auto kind = DecisionKind(o.positional[i]);
      if (!kind) return Malformed("unknown decision '" + o.positional[i] + "'");
      // Enumerators count from 1 but bits from 0, hence the minus one: a decision with value 3
      // sets bit 2, that is 4. A kind named twice sets the same bit again, with no further effect.
      c.kinds |= 1u << (static_cast<uint32_t>(*kind) - 1);
    }
    if (o.Has("timeout")) {
      auto ms = ParseId(o.Get("timeout"));
      if (!ms) return Malformed("bad --timeout '" + o.Get("timeout") + "'");
      c.timeout_ms = *ms;
    }
    return c;
  }
  if (verb == "decision") {
    const char* usage = "usage: decision REQUEST allow|refuse|default|here|dialog | save PATH | window ID XID";
    if (words.size() < 3) return Malformed(usage);
    auto request = ParseId(words[1]);
    if (!request) return Malformed("bad request id '" + words[1] + "'");
    DecisionCommand c{*request};
    const std::string& answer = words[2];
    static const std::pair<const char*, trell::DecisionAnswer> kPlain[] = {
        {"allow", trell::DecisionAnswer::kAllow},   {"refuse", trell::DecisionAnswer::kRefuse},
        {"default", trell::DecisionAnswer::kDefault}, {"here", trell::DecisionAnswer::kOpenHere},
        {"dialog", trell::DecisionAnswer::kSaveDialog}};
    for (const auto& [word, value] : kPlain) {
      if (answer != word) continue;
      // These answers take no argument, so extra words are an error rather than being dropped.
      if (words.size() != 3) return Malformed(usage);
      c.answer = value;
      return c;
    }
    // The word count is part of the condition: "save" without a path, or with two, matches no
    // branch and reaches the usage error at the end.
    if (answer == "save" && words.size() == 4) {
      c.answer = trell::DecisionAnswer::kSaveTo;
      c.path = AbsolutePath(words[3]);
      return c;
    }
    if (answer == "window" && words.size() == 5) {
      auto window = ParseId(words[3]);
      auto xid = ParseXid(words[4]);
      // The window id may be 0, but the XID may not, as ParseXid rejects it.
      if (!window || !xid) return Malformed(usage);
      c.answer = trell::DecisionAnswer::kHostWindow;
      c.window = *window;
      c.parent = *xid;
      return c;
    }
    return Malformed(usage);
  }
  if (verb == "allow" || verb == "refuse") {
    // Unlike most commands, a rule names no window: the first argument is the kind of decision and
    // the second the host pattern. The verb itself becomes the rule's answer.
    if (words.size() != 3) return Malformed("usage: " + verb + " navigation|new-window|permission|download PATTERN");
    auto kind = DecisionKind(words[1]);
    if (!kind) return Malformed("unknown decision '" + words[1] + "'");
    return RuleCommand{verb == "allow", *kind, words[2]};
  }
  if (verb == "tab-in") {
    if (words.size() != 3 || (words[2] != "first" && words[2] != "last")) return Malformed("usage: tab-in ID first|last");
    auto id = ParseId(words[1]);
    if (!id) return Malformed("bad window id '" + words[1] + "'");
    return PlaceFocusCommand{*id, words[2] == "first"};
  }
  if (verb == "keys") {
    if (words.size() < 2) return Malformed("usage: keys ID [ACCELERATOR...]");
    auto id = ParseId(words[1]);
    if (!id) return Malformed("bad window id '" + words[1] + "'");
    KeysCommand c{*id};
    // Same layout as the origins list: "keys 3 F5 F6" gives "F5\nF6\n". With no accelerators the
    // string is empty.
    for (size_t i = 2; i < words.size(); ++i) c.accelerators += words[i] + "\n";
    return c;
  }
  if (verb == "find") {
    TRY_OPTIONS(o, words, 1, {"case", "backwards", "wrap"}, {"id"});
    if (o.positional.size() != 2) return Malformed("usage: find ID TEXT [--case] [--backwards] [--wrap] [--id N]");
    auto id = ParseId(o.positional[0]);
    if (!id) return Malformed("bad window id '" + o.positional[0] + "'");
    FindCommand c{*id, 0, 0, o.positional[1]};
    // Packs the switches into bits, 1 for case, 2 for backwards and 4 for wrap, so --case with
    // --wrap gives 5.
    c.options = (o.Has("case") ? 1u : 0u) | (o.Has("backwards") ? 2u : 0u) | (o.Has("wrap") ? 4u : 0u);
    if (auto e = TakeRequestId(o, &c.request_id)) return *e;
    return c;
  }
  if (verb == "capture") {
    TRY_OPTIONS(o, words, 1, {}, {"id"});
    if (o.positional.empty() || o.positional.size() > 2) return Malformed("usage: capture ID [PATH] [--id N]");
    auto id = ParseId(o.positional[0]);
    if (!id) return Malformed("bad window id '" + o.positional[0] + "'");
    CaptureCommand c{*id};
    // Left empty when no PATH is given, and not passed through AbsolutePath as a folder: the empty
    // string itself selects the reply that carries the image.
    if (o.positional.size() == 2) c.path = AbsolutePath(o.positional[1]);
    if (auto e = TakeRequestId(o, &c.request_id)) return *e;
    return c;
  }
  if (verb == "serve") {
    if (auto e = Expect(words, 2, 3, "serve SCHEME [DOMAIN]"); std::holds_alternative<ParseError>(e)) return e;
    // The same struct as the scheme command; the final true sets `answering`, which scheme leaves
    // false. The domain is optional here and required there.
    return SchemeCommand{words[1], words.size() == 3 ? words[2] : "", true};
  }
  if (verb == "respond") {
    // All five words must be present, so an empty body is written as "".
    if (auto e = Expect(words, 5, 5, "respond REQUEST STATUS CONTENT-TYPE BODY"); std::holds_alternative<ParseError>(e)) {
      return e;
    }
    auto request = ParseId(words[1]);
    auto status = ParseId(words[2]);
    if (!request) return Malformed("bad request id '" + words[1] + "'");
    if (!status) return Malformed("bad status '" + words[2] + "'");
    return RespondCommand{*request, *status, words[3], words[4]};
  }
  if (verb == "fail") {
    if (auto e = Expect(words, 2, 4, "fail REQUEST [CODE] [REASON]"); std::holds_alternative<ParseError>(e)) return e;
    auto request = ParseId(words[1]);
    if (!request) return Malformed("bad request id '" + words[1] + "'");
    // Starts from the defaults, so without CODE the error stays -2. The arguments are positional:
    // a REASON can be given only after a CODE, and it travels in the body field.
    RespondCommand c{*request};
    c.fail = true;
    if (words.size() >= 3) {
      auto code = ParseNumber<int32_t>(words[2]);
      if (!code) return Malformed("bad error code '" + words[2] + "'");
      c.error = *code;
    }
    if (words.size() == 4) c.body = words[3];
    return c;
  }
  if (verb == "scheme") {
    if (auto e = Expect(words, 3, 3, "scheme SCHEME DOMAIN"); std::holds_alternative<ParseError>(e)) return e;
    return SchemeCommand{words[1], words[2]};
  }
  if (verb == "cookie") {
    if (words.size() >= 2 && words[1] == "get") {
      // Splitting starts at 2 to pass over both "cookie" and "get", which leaves the domain as the
      // first positional.
      TRY_OPTIONS(o, words, 2, {"secure"}, {"id"});
      if (o.positional.empty() || o.positional.size() > 2) {
        return Malformed("usage: cookie get DOMAIN [NAME] [--secure] [--id N]");
      }
      CookieGetCommand c;
      c.query.domain = o.positional[0];
      if (o.positional.size() == 2) c.query.name = o.positional[1];
      c.query.secure = o.Has("secure");
      if (o.Has("id")) {
        auto id = ParseId(o.Get("id"));
        if (!id) return Malformed("bad --id '" + o.Get("id") + "'");
        c.query.request_id = *id;
      }
      return c;
    }
    if (words.size() >= 2 && words[1] == "set") {
      TRY_OPTIONS(o, words, 2, {"secure", "httponly"}, {"path", "expires", "id"});
      if (o.positional.size() != 3) {
        return Malformed(
            "usage: cookie set DOMAIN NAME VALUE [--path P] [--secure] [--httponly] [--expires UNIX] [--id N]");
      }
      CookieSetCommand c;
      c.store.domain = o.positional[0];
      c.store.name = o.positional[1];
      c.store.value = o.positional[2];
      c.store.path = o.Get("path");
      c.store.secure = o.Has("secure");
      c.store.http_only = o.Has("httponly");
      if (o.Has("expires")) {
        // Signed 64 bits, so times past 2038 fit. Without --expires the field keeps the default
        // from CookieStore.
        auto t = ParseNumber<int64_t>(o.Get("expires"));
        if (!t) return Malformed("bad --expires '" + o.Get("expires") + "': expected seconds since 1970");
        c.store.expires = *t;
      }
      if (o.Has("id")) {
        auto id = ParseId(o.Get("id"));
        if (!id) return Malformed("bad --id '" + o.Get("id") + "'");
        c.store.request_id = *id;
      }
      return c;
    }
    return Malformed("usage: cookie get|set ...");
  }
  if (verb == "wait") {
    WaitCommand c;
    std::vector<std::string> rest;
    for (size_t i = 1; i < words.size(); ++i) {
      size_t eq = words[i].find('=');
      if (i > 1 && eq != std::string::npos) {
        c.where.emplace_back(words[i].substr(0, eq), words[i].substr(eq + 1));
      } else {
        rest.push_back(words[i]);
      }
    }
    if (rest.empty() || rest.size() > 2) return Malformed("usage: wait TYPE [SECONDS] [FIELD=VALUE...]");
    auto type = trell::NotificationType(rest[0]);
    if (!type) return Malformed("unknown notification type '" + rest[0] + "'");
    c.type = *type;
    if (rest.size() == 2) {
      char* end = nullptr;
      double seconds = std::strtod(rest[1].c_str(), &end);
      // Rejects text with no number, such as "abc", and leftovers, such as "5s". The comparison is
      // negated rather than written as seconds < 0 so that NaN, for which every ordering test is
      // false, is refused too.
      if (end == rest[1].c_str() || *end || !(seconds >= 0)) return Malformed("bad SECONDS '" + rest[1] + "'");
      c.seconds = seconds;
    }
    return c;
  }
  // The only place that yields kUnknownCommand; errors within a known verb are kMalformed.
  return ParseError{ParseError::kUnknownCommand, "unknown command '" + verb + "'"};
}

std::optional<bool> RuleAnswer(const std::vector<RuleCommand>& rules, trell::Decision kind, const std::string& address) {
  // The host of "scheme://[user@]host[:port]/...", in lower case; an address without one matches
  // only the pattern "*".
  std::string host;
  size_t start = address.find("://");
  if (start != std::string::npos) {
    start += 3;
    size_t end = address.find_first_of("/?#", start);
    host = address.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Must come before the search for the port: in "user:pw@host" the first colon belongs to the
    // user part, and cutting there would leave "user". Searching from the right drops everything
    // up to the last @.
    if (size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
    if (!host.empty() && host[0] == '[') {
      // A bracketed IPv6 host is full of colons, so it is cut after its bracket instead:
      // "[::1]:8080" gives "[::1]". With no closing bracket, npos + 1 wraps to 0 and the host
      // becomes empty.
      host = host.substr(0, host.find(']') + 1);
    } else if (size_t colon = host.find(':'); colon != std::string::npos) {
      host.erase(colon);
    }
    for (char& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  for (const RuleCommand& rule : rules) {
    if (rule.kind != kind) continue;
    // Order decides: a "*" rule placed first hides the later ones of its kind. With flags 0 the
    // star also crosses dots, so "*.example.org" matches "a.b.example.org" but not "example.org"
    // itself. The host is in lower case and the pattern is used as written, so patterns belong in
    // lower case.
    if (rule.pattern == "*" || (!host.empty() && fnmatch(rule.pattern.c_str(), host.c_str(), 0) == 0)) return rule.allow;
  }
  return std::nullopt;
}

}  // namespace trellctl
