/*
 * Turns the binary frames a host receives into named values and one-line JSON, and maps
 * notification types to names and back. The protocol's layout table drives all of it: a frame's
 * type selects a layout, and the layout's fields say what to read and under which name. A name
 * table built from the same layouts on first use serves both the description of frames and the
 * lookup by name.
 */
#include "trell/notification.h"

#include <charconv>
#include <cstdio>

#include "zkcipc/host_frame.h"

namespace trell {
namespace {

// A layout that goes the other way counts as none, so Describe reports such a frame as "unknown".
const hostframe::FrameLayout* NotificationLayout(uint32_t type) {
  const hostframe::FrameLayout* layout = hostframe::FindLayout(type);
  return layout && layout->direction == hostframe::Direction::kToHost ? layout : nullptr;
}

// Length of the valid UTF-8 sequence at `s`, or 0.
size_t Utf8Length(std::string_view s) {
  // The caller must not pass an empty text; AppendJsonString loops only while some is left.
  unsigned char c = s[0];
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || n > s.size()) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0;
  }
  // The mask strips the lead byte's length bits: for C3 A9, 0xC3 & 0x1F is 3, and 3 << 6 | 0x29
  // gives U+00E9.
  uint32_t cp = n == 1 ? c : c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) cp = cp << 6 | (static_cast<unsigned char>(s[i]) & 0x3F);
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // C0 AF, for example, decodes to 0x2F, below the 0x80 that two bytes must reach.
  if (cp < kMin[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
  return n;
}

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    size_t n = Utf8Length(text);
    if (n == 0) {
      out += "\\ufffd";
      // Only one byte is skipped, so reading resumes at the next valid character; a text cut after
      // E2 82 yields two replacement characters.
      text.remove_prefix(1);
      continue;
    }
    unsigned char c = text[0];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      out += escaped;
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  out += '"';
}

}  // namespace

// The pointer leads into `fields` and lasts only until that vector changes or goes.
const Notification::Field* Notification::Find(std::string_view field_name) const {
  for (const Field& f : fields) {
    if (f.name == field_name) return &f;
  }
  return nullptr;
}

std::optional<std::string> Notification::Text(std::string_view field_name) const {
  // These three names are taken before the layout's fields and match the keys ToJson writes.
  if (field_name == "type") return std::to_string(type);
  if (field_name == "name") return name;
  if (field_name == "connection") return std::to_string(connection_id);
  const Field* f = Find(field_name);
  if (!f) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&f->value)) return *text;
  return std::to_string(std::get<int64_t>(f->value));
}

Notification Describe(std::span<const uint8_t> frame) {
  hostframe::FrameReader reader(frame);
  Notification n;
  n.type = reader.type();
  n.connection_id = reader.connection_id();
  const hostframe::FrameLayout* layout = NotificationLayout(n.type);
  if (!layout) {
    n.name = "unknown";
    return n;
  }
  n.name = std::string(NotificationName(n.type));
  for (const hostframe::FieldLayout& f : layout->fields) {
    if (f.kind == hostframe::Kind::kText || f.kind == hostframe::Kind::kTextToEnd) {
      n.fields.push_back({f.name, reader.GetText(f.field)});
    } else {
      n.fields.push_back({f.name, reader.Get(f.field)});
    }
  }
  return n;
}

std::string ToJson(const Notification& notification) {
  std::string out = "{\"type\":" + std::to_string(notification.type) + ",\"name\":";
  AppendJsonString(out, notification.name);
  for (const Notification::Field& f : notification.fields) {
    out += ',';
    AppendJsonString(out, f.name);
    out += ':';
    if (const auto* text = std::get_if<std::string>(&f.value)) {
      AppendJsonString(out, *text);
    } else {
      out += std::to_string(std::get<int64_t>(f.value));
    }
  }
  out += ",\"connection\":" + std::to_string(notification.connection_id) + "}";
  return out;
}

std::string_view NotificationName(uint32_t type) {
  // Built once and kept until exit, so the returned views stay valid.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> table;
    for (const hostframe::FrameLayout& layout : hostframe::AllLayouts()) {
      // Indexed by type: 102 needs 103 entries. Gaps and types of the other direction stay empty,
      // which means "no notification".
      if (layout.type >= table.size()) table.resize(layout.type + 1);
      if (layout.direction != hostframe::Direction::kToHost) continue;
      std::string name = layout.name;
      for (char& c : name) c = c == ' ' ? '-' : c;
      table[layout.type] = name;
    }
    return table;
  }();
  return type < names.size() ? std::string_view(names[type]) : std::string_view();
}

std::optional<uint32_t> NotificationType(std::string_view number_or_name) {
  uint32_t type = 0;
  auto [end, error] = std::from_chars(number_or_name.data(), number_or_name.data() + number_or_name.size(), type);
  // The whole text must be a number: "102x" and numbers too large for 32 bits go on to the search
  // by name.
  if (error == std::errc() && end == number_or_name.data() + number_or_name.size()) {
    if (!NotificationName(type).empty()) return type;
    return std::nullopt;
  }
  for (const hostframe::FrameLayout& layout : hostframe::AllLayouts()) {
    // Types that are not notifications have an empty name, which an empty text would otherwise
    // match.
    if (!number_or_name.empty() && NotificationName(layout.type) == number_or_name) return layout.type;
  }
  return std::nullopt;
}

}  // namespace trell
