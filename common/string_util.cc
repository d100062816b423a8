#include "common/string_util.h"

#include <iconv.h>
#include <langinfo.h>

#include <cstdint>
#include <cstring>

namespace client {
namespace {

std::wstring UpToTerminator(const std::wstring& text) {
  size_t end = text.find(L'\0');
  return end == std::wstring::npos ? text : text.substr(0, end);
}

// Converts one character at a time so that a character the target cannot hold is replaced
// rather than ending the conversion.
std::string Convert(const std::wstring& text, const char* charset) {
  iconv_t cd = iconv_open(charset, "WCHAR_T");
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  std::string out;
  for (wchar_t c : UpToTerminator(text)) {
    char buffer[16];
    char* in = reinterpret_cast<char*>(&c);
    size_t in_left = sizeof(c);
    char* dst = buffer;
    size_t out_left = sizeof(buffer);
    if (iconv(cd, &in, &in_left, &dst, &out_left) == static_cast<size_t>(-1)) {
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      out += '?';
    } else {
      out.append(buffer, dst);
    }
  }
  iconv_close(cd);
  return out;
}

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0 when there is none;
// then `*bad` is the length of its ill-formed part (at least 1).
size_t Utf8Sequence(std::string_view text, size_t* bad) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t trail;
  unsigned char low = 0x80, high = 0xBF;  // the range of the first trailing byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    *bad = 1;
    return 0;
  }
  // A surrogate encoded on its own is how script engines write a lone UTF-16 half: one character.
  if (lead == 0xED && text.size() >= 3 && byte(1) >= 0xA0 && byte(1) <= 0xBF && byte(2) >= 0x80 &&
      byte(2) <= 0xBF) {
    *bad = 3;
    return 0;
  }
  size_t i = 1;
  for (; i <= trail && i < text.size(); ++i) {
    if (byte(i) < low || byte(i) > high) break;
    low = 0x80;
    high = 0xBF;
  }
  if (i == trail + 1) return i;
  *bad = i;
  return 0;
}

// Calls `visit(part, well_formed)` for each character or ill-formed part of `text`, in order.
template <typename Visit>
void ForEachSequence(std::string_view text, Visit visit) {
  while (!text.empty()) {
    size_t bad = 0;
    size_t length = Utf8Sequence(text, &bad);
    size_t taken = length ? length : bad;
    visit(text.substr(0, taken), length != 0);
    text.remove_prefix(taken);
  }
}

constexpr char kReplacementCharacter[] = "\xEF\xBF\xBD";
constexpr char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

std::string ToUtf8(const std::wstring& text) { return Convert(text, "UTF-8"); }

std::string ToAnsi(const std::wstring& text) { return Convert(text, nl_langinfo(CODESET)); }

std::string ValidUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  ForEachSequence(bytes, [&](std::string_view part, bool well_formed) {
    if (well_formed) {
      out.append(part);
    } else {
      out.append(kReplacementCharacter);
    }
  });
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  auto put = [&out](uint32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      put(0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00));
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      put(0xFFFD);
    } else {
      put(c);
    }
  }
  return out;
}

std::string JavaScriptString(std::string_view text) {
  std::string out = "'";
  ForEachSequence(text, [&](std::string_view part, bool well_formed) {
    if (!well_formed) {
      out.append(kReplacementCharacter);
      return;
    }
    // Older engines end a string literal at U+2028 and U+2029.
    if (part == "\xE2\x80\xA8" || part == "\xE2\x80\xA9") {
      out.append(part == "\xE2\x80\xA8" ? "\\u2028" : "\\u2029");
      return;
    }
    if (part.size() > 1) {
      out.append(part);
      return;
    }
    unsigned char c = static_cast<unsigned char>(part[0]);
    switch (c) {
      case '\\': out += "\\\\"; return;
      case '\'': out += "\\'"; return;
      case '"': out += "\\\""; return;
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      // "</script" or "<!--" would end or change an HTML script block around the literal.
      case '<':
      case '>':
        break;
      default:
        if (c >= 0x20 && c != 0x7F) {
          out += static_cast<char>(c);
          return;
        }
    }
    out += "\\x";
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0xF];
  });
  return out + "'";
}

std::string EscapeUrlBytes(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  ForEachSequence(url, [&](std::string_view part, bool well_formed) {
    if (well_formed) {
      out.append(part);
      return;
    }
    for (char byte : part) {
      unsigned char c = static_cast<unsigned char>(byte);
      out += '%';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xF];
    }
  });
  return out;
}

std::string_view Utf8PrefixCovering(std::string_view text, size_t bytes) {
  if (text.size() <= bytes) return text;
  size_t end = bytes;
  // Continuation bytes belong to the character begun before the cut.
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return text.substr(0, end);
}

}  // namespace client
