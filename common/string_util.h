#pragma once

#include <string>

namespace client {

// Wide text to UTF-8; stops at the first terminator, empty when nothing converts.
std::string ToUtf8(const std::wstring& text);
// Wide text to the locale's character set; a character it cannot hold becomes '?'.
std::string ToAnsi(const std::wstring& text);

}  // namespace client
