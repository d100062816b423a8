#pragma once

#include <string>
#include <string_view>

namespace client {

// Wide text to UTF-8; stops at the first terminator, empty when nothing converts.
std::string ToUtf8(const std::wstring& text);
// Wide text to the locale's character set; a character it cannot hold becomes '?'.
std::string ToAnsi(const std::wstring& text);

// Text from a host or a page is bytes that may not be UTF-8; script engines and GVariant strings
// need it to be. Every ill-formed part (the longest one that could have begun a character) becomes
// U+FFFD, as browsers decode, except that a surrogate encoded on its own (a script engine's lone
// UTF-16 half) is one character; well-formed text, NUL included, comes back unchanged.
std::string ValidUtf8(std::string_view bytes);

// The shortest prefix of whole UTF-8 characters of `text` that is at least `bytes` long (the whole
// text when shorter): what remains of it once cut to `bytes` is the same either way.
std::string_view Utf8PrefixCovering(std::string_view text, size_t bytes);
// A script engine's UTF-16 text as UTF-8; a half of a surrogate pair standing alone becomes U+FFFD,
// as String.prototype.toWellFormed does.
std::string Utf16ToUtf8(std::u16string_view text);
// A single-quoted script string literal that holds `text` exactly and may stand anywhere in a
// script, also inside an HTML <script> block: quotes, backslash, line and paragraph separators,
// control characters and angle brackets are escaped; ill-formed UTF-8 reads as U+FFFD.
std::string JavaScriptString(std::string_view text);
// An address the engine can load: every byte that is not part of well-formed UTF-8 is
// percent-encoded (%FF), the rest is left for the engine's own URL parser.
std::string EscapeUrlBytes(std::string_view url);

}  // namespace client
