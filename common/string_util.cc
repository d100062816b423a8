#include "common/string_util.h"

#include <iconv.h>
#include <langinfo.h>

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

}  // namespace

std::string ToUtf8(const std::wstring& text) { return Convert(text, "UTF-8"); }

std::string ToAnsi(const std::wstring& text) { return Convert(text, nl_langinfo(CODESET)); }

}  // namespace client
