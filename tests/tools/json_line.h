// Reads the flat JSON objects trellctl prints, one a line: string and integer values only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace harness {

using JsonObject = std::map<std::string, std::string>;

// Nullopt when the line is not one flat object; integers are kept as their text.
inline std::optional<JsonObject> ParseJsonLine(const std::string& line) {
  JsonObject out;
  size_t i = 0;
  auto skip = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  };
  // Reads a quoted string starting at i and leaves i just past its closing quote; a failure leaves
  // i mid-string, so callers return at once.
  auto string = [&]() -> std::optional<std::string> {
    if (i >= line.size() || line[i] != '"') return std::nullopt;
    std::string s;
    for (++i; i < line.size() && line[i] != '"'; ++i) {
      // Without the cast, UTF-8 bytes above 0x7F would be negative where char is signed and be
      // refused as control characters.
      if (static_cast<unsigned char>(line[i]) < 0x20) return std::nullopt;
      if (line[i] != '\\') {
        s += line[i];
        continue;
      }
      if (++i >= line.size()) return std::nullopt;
      char c = line[i];
      if (c == 'u') {
        // i is on the 'u', so the fourth digit is at i + 4 and must exist.
        if (i + 4 >= line.size()) return std::nullopt;
        uint32_t cp = std::stoul(line.substr(i + 1, 4), nullptr, 16);
        // Stops on the last digit; the loop's ++i steps past it.
        i += 4;
        if (cp < 0x80) {
          s += static_cast<char>(cp);
        } else if (cp < 0x800) {
          // UTF-8 in two bytes: 0xE9 becomes C3 A9.
          s += static_cast<char>(0xC0 | cp >> 6);
          s += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          // Three bytes: 0x20AC becomes E2 82 AC.
          s += static_cast<char>(0xE0 | cp >> 12);
          s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
          s += static_cast<char>(0x80 | (cp & 0x3F));
        }
      } else if (c == 'n') {
        s += '\n';
      } else if (c == 't') {
        s += '\t';
      } else if (c == '"' || c == '\\' || c == '/') {
        s += c;
      } else {
        return std::nullopt;
      }
    }
    if (i >= line.size()) return std::nullopt;
    ++i;
    return s;
  };
  skip();
  if (i >= line.size() || line[i++] != '{') return std::nullopt;
  while (true) {
    skip();
    auto key = string();
    if (!key) return std::nullopt;
    skip();
    if (i >= line.size() || line[i++] != ':') return std::nullopt;
    skip();
    if (i < line.size() && line[i] == '"') {
      auto value = string();
      if (!value) return std::nullopt;
      // A repeated key keeps its last value.
      out[*key] = *value;
    } else {
      size_t start = i;
      if (i < line.size() && line[i] == '-') ++i;
      while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
      // Neither sign nor digit: true, null, arrays and nested objects end here.
      if (i == start) return std::nullopt;
      // For 1.5 this takes "1", and the '.' then fails the checks for a comma or brace below.
      out[*key] = line.substr(start, i - start);
    }
    skip();
    if (i < line.size() && line[i] == ',') {
      ++i;
      // The next round demands a key, so a trailing comma is refused.
      continue;
    }
    if (i < line.size() && line[i] == '}') {
      ++i;
      skip();
      // Only blanks may follow the closing brace.
      return i == line.size() ? std::optional(out) : std::nullopt;
    }
    return std::nullopt;
  }
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // Inner empty lines are kept, but a final newline adds none: "a\n\nb\n" gives "a", "", "b".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace harness
