// The host's cookie commands: one engine cookie call per command, answered through a delegate.
#pragma once

#include <cstdint>
#include <string>

#include "engine/cookie_manager.h"

namespace cur_cookie {

// Implemented by the root window manager, which relays to the host; called on the engine's thread.
class Delegate {
 public:
  virtual ~Delegate() = default;
  virtual void OnCookieQueryResult(int connection_id, const std::string& domain, const std::string& name,
                                   const std::string& value, int request_id, const int& found) = 0;
  virtual void OnCookieStoreResult(int connection_id, const std::string& domain, const std::string& name,
                                   const std::string& value, int request_id, const int& success) = 0;
};

// Collects one query's answer: the list "a=1;b=2" for an empty name, else the named cookie's value.
class webVisitor : public engine::CookieVisitor {
 public:
  webVisitor(int connection_id, const std::string& domain, const std::string& name, int request_id,
             Delegate* delegate)
      : connection_id_(connection_id), domain_(domain), name_(name), request_id_(request_id), delegate_(delegate) {}

  bool Visit(const engine::Cookie& cookie, int count, int total, bool& delete_cookie) override;
  // A query that saw no cookie, or could not be made, still gets its answer: found 0.
  void OnVisitComplete(int total) override;

 private:
  void Report(const std::string& value, int found);

  const int connection_id_;
  const std::string domain_;
  const std::string name_;
  std::string text_;
  const int request_id_;
  Delegate* const delegate_;
  bool match_reported_ = false;
  bool answered_ = false;
};

class SetCookieCallback : public engine::SetCookieCallback {
 public:
  SetCookieCallback(int connection_id, const std::string& domain, const std::string& name, const std::string& value,
                    int request_id, Delegate* delegate)
      : connection_id_(connection_id), domain_(domain), name_(name), value_(value), request_id_(request_id),
        delegate_(delegate) {}
  void OnComplete(bool success) override;

 private:
  const int connection_id_;
  const std::string domain_, name_, value_;
  const int request_id_;
  Delegate* const delegate_;
};

// "https://" + domain when secure, else "http://" + domain.
std::string CookieUrl(const std::string& domain, int secure);
// Host bytes widened one by one (each byte one character), as UTF-8.
std::string WidenBytes(const std::string& bytes);

// Host command 118; any thread, the work happens on the engine's thread.
void QueryCookie(int connection_id, const std::string& domain, const int& secure, const std::string& name,
                 int request_id, Delegate* delegate);
// Host command 119; any thread, the work happens on the engine's thread.
void StoreCookie(int connection_id, const std::string& domain, const int& secure, const int& httponly,
                 const std::string& name, const std::string& value, const std::string& path, const int& has_expires,
                 uint32_t expires_low, int32_t expires_high, int request_id, Delegate* delegate);

}  // namespace cur_cookie
