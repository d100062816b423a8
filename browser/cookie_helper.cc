/*
 * Carries out a host's cookie queries and stores. Both build a URL from the domain, then post the
 * engine call to its UI thread along with a shared object that keeps the ids needed for the
 * answer. A query looks at the URL's cookies one by one and answers with found 1 or 0; a store
 * answers with success 1 or 0. The delegate is held as a plain pointer, so it must outlive the
 * calls still pending.
 */
#include "browser/cookie_helper.h"

#include <glib.h>

#include <memory>

#include "common/string_util.h"
#include "engine/engine.h"

namespace cur_cookie {
namespace {

// Cookie texts reach the host in the locale's character set.
std::string ToHostText(const std::string& utf8) {
  std::wstring wide;
  glong count = 0;
  if (gunichar* chars = g_utf8_to_ucs4_fast(utf8.c_str(), static_cast<glong>(utf8.size()), &count)) {
    // On Linux wchar_t is as wide as gunichar, so each code point becomes one wide character.
    wide.assign(chars, chars + count);
    g_free(chars);
  }
  return client::ToAnsi(wide);
}

// Each piece of the reply is cut as a 4096-byte buffer would cut it.
std::string Piece(std::string text) {
  if (text.size() > 4095) text.resize(4095);
  return text;
}

}  // namespace

bool webVisitor::Visit(const engine::Cookie& cookie, int count, int total, bool& delete_cookie) {
  std::string name = ToHostText(cookie.name);
  std::string value = ToHostText(cookie.value);
  // The count starts at zero: of three cookies, the one with count 2 is the last.
  bool last = count == total - 1;
  if (name_.empty()) {
    text_ += Piece(name + "=" + value + (last ? "" : ";"));
    if (last) Report(text_, 1);
  } else if (name == name_) {
    text_ = Piece(value);
    match_reported_ = true;
    // Sets answered_ through Report, which keeps OnVisitComplete from adding a second, not-found
    // answer.
    Report(text_, 1);
  } else if (last && !match_reported_) {
    Report("", 0);
  }
  delete_cookie = false;
  return true;
}

void webVisitor::OnVisitComplete(int) {
  if (!answered_) Report("", 0);
}

void webVisitor::Report(const std::string& value, int found) {
  answered_ = true;
  if (delegate_) delegate_->OnCookieQueryResult(connection_id_, domain_, name_, value, request_id_, found);
}

void SetCookieCallback::OnComplete(bool success) {
  if (delegate_) delegate_->OnCookieStoreResult(connection_id_, domain_, name_, value_, request_id_, success ? 1 : 0);
}

std::string CookieUrl(const std::string& domain, int secure) { return (secure ? "https://" : "http://") + domain; }

std::string WidenBytes(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // A byte from 0x80 up becomes two bytes: 0xE9 gives 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

void QueryCookie(int connection_id, const std::string& domain, const int& secure, const std::string& name,
                 int request_id, Delegate* delegate) {
  std::string url = CookieUrl(domain, secure);
  auto visitor = std::make_shared<webVisitor>(connection_id, domain, name, request_id, delegate);
  engine::PostUITask([url, visitor] { engine::VisitUrlCookies(url, false, visitor); });
}

void StoreCookie(int connection_id, const std::string& domain, const int& secure, const int& httponly,
                 const std::string& name, const std::string& value, const std::string& path, const int& has_expires,
                 uint32_t expires_low, int32_t expires_high, int request_id, Delegate* delegate) {
  std::string url = CookieUrl(domain, secure);
  engine::Cookie cookie;
  cookie.name = WidenBytes(name);
  cookie.value = WidenBytes(value);
  cookie.domain = WidenBytes(domain);
  cookie.path = WidenBytes(path);
  cookie.secure = secure != 0;
  cookie.httponly = httponly != 0;
  cookie.has_expires = has_expires != 0;
  if (cookie.has_expires) {
    // The high half is made unsigned before it is widened, so its sign bit is not spread. High 1
    // with low 5 gives 4294967301.
    cookie.expires = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(expires_high)) << 32) |
                                          expires_low);
  }
  // The callback gets the host's own bytes, not the widened ones, so the answer repeats what was
  // sent.
  auto callback = std::make_shared<SetCookieCallback>(connection_id, domain, name, value, request_id, delegate);
  engine::PostUITask([url, cookie, callback] { engine::SetCookie(url, cookie, callback); });
}

}  // namespace cur_cookie
