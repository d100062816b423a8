// Notifications in a readable, generic form: the type's name and every field of its layout by name.
// Used to print what a host hears (JSON lines) and to wait for a notification by name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace trell {

struct Notification {
  struct Field {
    std::string name;
    std::variant<int64_t, std::string> value;
  };

  uint32_t type = 0;
  std::string name;  // "browser-created"; "unknown" for a type the protocol does not have
  uint32_t connection_id = 0;
  std::vector<Field> fields;  // in layout order

  const Field* Find(std::string_view field_name) const;
  // The field as text: numbers in decimal, texts as they are; nullopt when there is no such field.
  std::optional<std::string> Text(std::string_view field_name) const;
};

// Reads one whole frame as received from the program.
Notification Describe(std::span<const uint8_t> frame);

// One JSON object on one line: {"type":102,"name":"browser-created","window":1,...,"connection":7}.
// Bytes that are not UTF-8 (a text cut inside a character) become U+FFFD, so every line parses.
std::string ToJson(const Notification& notification);

// "browser-created" for 102, and so on for every notification type; empty for other types.
std::string_view NotificationName(uint32_t type);
// A notification type from its number ("102") or its name ("browser-created").
std::optional<uint32_t> NotificationType(std::string_view number_or_name);

}  // namespace trell
