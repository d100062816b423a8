// A root window manager that records every call as one line of text, for tests of the host link.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "browser/root_window_manager.h"

namespace testing_support {

// Stands in for the real window manager and does nothing but write down what it was asked. Each
// override passes its arguments to Add, which appends one line to `calls`, so a test can compare
// both the calls and their order. Numbers come first and texts after them, whatever their order in
// the signature. The return values are fixed: creating a window and registering a scheme give
// true, the other bool calls false.
class RecordingRootWindowManager : public client::RootWindowManager {
 public:
  // In order of arrival; nothing here empties it, so a test that wants a fresh start clears it
  // itself.
  std::vector<std::string> calls;

  bool CreateRootWindow(int connection_id, const int& window_id, uint32_t host_window, const Rect& r,
                        const std::string& url, const std::string& query_function,
                        const std::string& cancel_function, const int& dev_mode_enabled) override {
    // The host window's id is widened from unsigned, so one above 2147483647 is still written as a
    // positive number.
    Add("CreateRootWindow", {connection_id, window_id, static_cast<int64_t>(host_window), r.left, r.top, r.right,
                             r.bottom, dev_mode_enabled},
        {url, query_function, cancel_function});
    return true;
  }
  bool CloseRootWindow(int connection_id, const int& window_id) override {
    Add("CloseRootWindow", {connection_id, window_id});
    return false;
  }
  bool LoadUrl(int connection_id, const int& window_id, const std::string& url) override {
    Add("LoadUrl", {connection_id, window_id}, {url});
    return false;
  }
  void EvaluateScript(int connection_id, const int& window_id, uint32_t request_id, const std::string& world,
                      const std::string& script) override {
    Add("EvaluateScript", {connection_id, window_id, static_cast<int64_t>(request_id)}, {world, script});
  }
  bool SetRootWindowRect(int connection_id, const int& window_id, const int rect[4]) override {
    // Counted in both modes, so rect_calls is right whether or not the line is recorded.
    ++rect_calls;
    if (!count_only) Add("SetRootWindowRect", {connection_id, window_id, rect[0], rect[1], rect[2], rect[3]});
    return false;
  }
  bool Navigate(int connection_id, const int& window_id, uint16_t code) override {
    Add("Navigate", {connection_id, window_id, code});
    return false;
  }
  bool RegisterSchemeForConnection(int connection_id, const std::string& scheme, const std::string& domain) override {
    Add("RegisterSchemeForConnection", {connection_id}, {scheme, domain});
    return true;
  }
  bool CallPageFunction(int connection_id, const int& window_id, const std::string& function_name,
                        const std::string& argument, const int& use_process_message) override {
    Add("CallPageFunction", {connection_id, window_id, use_process_message}, {function_name, argument});
    return false;
  }
  void QueryCookie(int connection_id, const std::string& domain, int secure, const std::string& name,
                   int request_id) override {
    Add("QueryCookie", {connection_id, secure, request_id}, {domain, name});
  }
  void StoreCookie(int connection_id, const std::string& domain, int secure, int httponly, const std::string& name,
                   const std::string& value, const std::string& path, int has_expires, int64_t expires,
                   int request_id) override {
    // Expiry and request id stand among the numbers, ahead of the domain, although the signature
    // has them last.
    Add("StoreCookie", {connection_id, secure, httponly, has_expires, expires, request_id}, {domain, name, value, path});
  }
  void OnConnectionClosed(int connection_id, bool force) override { Add("OnConnectionClosed", {connection_id, force}); }
  void SetAppCaption(int connection_id, int window_id, int enabled) override {
    Add("SetAppCaption", {connection_id, window_id, enabled});
  }

  // Benchmarks only count rectangle commands.
  bool count_only = false;
  uint64_t rect_calls = 0;

 private:
  // QueryCookie for connection 1, domain a.test, secure 1, name sid and request 5 becomes
  // QueryCookie(1,1,5,'a.test','sid'). Each text brings its own leading comma, so `numbers` must
  // not be empty. Quotes inside a text are not escaped.
  void Add(const std::string& name, std::vector<int64_t> numbers, std::vector<std::string> texts = {}) {
    std::string line = name + "(";
    for (size_t i = 0; i < numbers.size(); ++i) line += (i ? "," : "") + std::to_string(numbers[i]);
    for (const auto& t : texts) line += ",'" + t + "'";
    calls.push_back(line + ")");
  }
};

}  // namespace testing_support
