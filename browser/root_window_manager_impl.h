#pragma once

#include "browser/root_window_manager.h"

namespace client {

// The program's root window manager.
class RootWindowManagerImpl : public RootWindowManager {
 public:
  RootWindowManagerImpl(bool terminate_when_all_windows_closed, Delegate* delegate);
  ~RootWindowManagerImpl() override;

  bool CreateRootWindow(int connection_id, const int& window_id, uint32_t host_window, const Rect& rect,
                        const std::string& url, const std::string& query_function,
                        const std::string& cancel_function, const int& developer_mode) override;
  bool CloseRootWindow(int connection_id, const int& window_id) override;
  bool LoadUrl(int connection_id, const int& window_id, const std::string& url) override;
  bool SetRootWindowRect(int connection_id, const int& window_id, const int rect[4]) override;
  bool Navigate(int connection_id, const int& window_id, uint16_t code) override;
  bool RegisterSchemeForConnection(int connection_id, const std::string& scheme, const std::string& domain) override;
  bool CallPageFunction(int connection_id, const int& window_id, const std::string& function_name,
                        const std::string& argument, const int& use_process_message) override;
  void QueryCookie(int connection_id, const std::string& domain, int secure, const std::string& name,
                   int request_id) override;
  void StoreCookie(int connection_id, const std::string& domain, int secure, int httponly, const std::string& name,
                   const std::string& value, const std::string& path, int has_expires, int64_t expires,
                   int request_id) override;
  void OnConnectionClosed(int connection_id, bool force) override;
  void SetAppCaption(int connection_id, int window_id, int enabled) override;

 private:
  bool terminate_when_all_windows_closed_;
  Delegate* delegate_;
};

}  // namespace client
