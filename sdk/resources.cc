// What an answering host reads of a request and how it writes an answer's body: the request's text
// (head lines, an empty line, the body in base64) and base64 itself.
#include <string>
#include <string_view>

#include "trell/host.h"

namespace trell {

namespace {

// A character's place is its 6-bit value; Sextet is the inverse and must agree with it.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string ToBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended over their neighbours where char
    // is signed.
    uint32_t v = (uint32_t{static_cast<uint8_t>(bytes[i])} << 16) | (uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8) |
                 static_cast<uint8_t>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  // One or two bytes are left: "M" becomes "TQ==" and "Ma" becomes "TWE=".
  if (size_t rest = bytes.size() - i) {
    uint32_t v = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
    if (rest == 2) v |= uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string FromBase64(std::string_view text) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int s = Sextet(c);
    if (s < 0) continue;  // padding, line breaks
    bits = (bits << 6) | static_cast<uint32_t>(s);
    count += 6;
    // `count` is the number of bits not yet written. "TQ==" brings 12: eight give "M", and the
    // last four are dropped.
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// Needs a first line with a space in it and an empty line after the head; otherwise there is no
// result.
std::optional<ResourceRequestParts> ParseResourceRequest(std::string_view text) {
  ResourceRequestParts parts;
  size_t line_end = text.find("\r\n");
  if (line_end == std::string_view::npos) return std::nullopt;
  std::string_view first = text.substr(0, line_end);
  // Only the first space splits, so "GET /a b" has the URL "/a b".
  size_t space = first.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  parts.method = first.substr(0, space);
  parts.url = first.substr(space + 1);
  size_t at = line_end + 2;
  for (;;) {
    size_t end = text.find("\r\n", at);
    if (end == std::string_view::npos) return std::nullopt;
    // The empty line ends the head; with nothing after it the body is empty.
    if (end == at) {
      parts.body = FromBase64(text.substr(end + 2));
      return parts;
    }
    std::string_view line = text.substr(at, end - at);
    size_t colon = line.find(": ");
    // A line without ": " is skipped, and "A: b: c" gives the value "b: c".
    if (colon != std::string_view::npos) parts.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    at = end + 2;
  }
}

}  // namespace trell
