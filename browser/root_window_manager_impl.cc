#include "browser/root_window_manager_impl.h"

#include "browser/main_message_loop.h"

namespace client {

// Browser windows are not hosted yet: the registry stays empty and window commands find nothing.
RootWindowManagerImpl::RootWindowManagerImpl(bool terminate_when_all_windows_closed, Delegate* delegate)
    : terminate_when_all_windows_closed_(terminate_when_all_windows_closed), delegate_(delegate) {}

RootWindowManagerImpl::~RootWindowManagerImpl() = default;

bool RootWindowManagerImpl::CreateRootWindow(int, const int&, uint32_t, const Rect&, const std::string&,
                                             const std::string&, const std::string&, const int&) {
  return false;
}

bool RootWindowManagerImpl::CloseRootWindow(int, const int&) { return false; }
bool RootWindowManagerImpl::LoadUrl(int, const int&, const std::string&) { return false; }
bool RootWindowManagerImpl::SetRootWindowRect(int, const int&, const int[4]) { return false; }
bool RootWindowManagerImpl::Navigate(int, const int&, uint16_t) { return false; }
bool RootWindowManagerImpl::RegisterSchemeForConnection(int, const std::string&, const std::string&) { return true; }
bool RootWindowManagerImpl::CallPageFunction(int, const int&, const std::string&, const std::string&, const int&) {
  return false;
}
void RootWindowManagerImpl::QueryCookie(int, const std::string&, int, const std::string&, int) {}
void RootWindowManagerImpl::StoreCookie(int, const std::string&, int, int, const std::string&, const std::string&,
                                        const std::string&, int, int64_t, int) {}
void RootWindowManagerImpl::OnConnectionClosed(int, bool) {}
void RootWindowManagerImpl::SetAppCaption(int, int, int) {}

}  // namespace client
