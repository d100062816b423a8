#pragma once

#include <memory>

#include "browser/browser_window.h"
#include "browser/render_widget_hook.h"
#include "browser/root_window.h"

namespace client {

// A host root window: wraps a window that the host owns, with a browser filling it.
class RootWindowWin : public RootWindow, public BrowserWindow::Delegate {
 public:
  RootWindowWin();
  ~RootWindowWin() override;

  // RootWindow
  void SetReloadUrl(const std::string& url) override;
  void SetRect(int left, int top, int right, int bottom) override;
  int GetWindowId() override { return window_id_; }
  void SetAppCaption(int enabled) override { hook_->SetAppCaption(enabled); }
  int GetConnectionId() override { return connection_id_; }
  int IsWindowGone() override;
  int GetBrowserId() override { return browser_id_; }
  void Abandon() override;
  void Init(RootWindow::Delegate* delegate, int connection_id, int window_id, unsigned long host_window,
            const engine::Rect& rect, const engine::BrowserSettings& settings, const std::string& url,
            const std::string& query_name, const std::string& cancel_name, const int& dev_mode_enabled) override;
  std::shared_ptr<engine::DevToolsClient> InitAsPopup(RootWindow::Delegate* delegate,
                                                      engine::DevToolsWindowSettings* settings,
                                                      std::weak_ptr<RootWindow> self) override;
  bool IsPopup() override { return is_popup_; }
  void Show(int mode) override;
  void Hide() override;
  void SetBounds(int x, int y, int width, int height) override;
  void Close(bool force) override;
  void SetDeviceScaleFactor(float factor) override;
  float GetDeviceScaleFactor() override;
  engine::BrowserRef GetBrowser() override;
  unsigned long GetWindowHandle() override { return hwnd_; }
  void Detach() override;

  // BrowserWindow::Delegate
  void OnBrowserCreated(engine::BrowserRef browser) override;
  void OnBrowserWindowDestroyed() override;
  void OnAddressChanged(const std::string& url) override;
  void OnTitleChanged(const std::string& title) override;
  void OnFullscreenChanged(bool fullscreen) override;
  void OnLoadingStateChanged(bool is_loading, bool can_go_back, bool can_go_forward) override;
  void OnLoadEvent(const std::string& url, const int& load_phase, const int& error_code) override;
  void GetQueryFunctionNames(std::string& query_name, std::string& cancel_name) override;
  int IsDevModeEnabled() override { return dev_mode_enabled_; }

  // The developer-tools window, on the main thread.
  void OnPopupWindowCreated(unsigned long window);
  void OnPopupWindowClosed();

 private:
  struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const Rect&) const = default;
  };

  void CreateBrowserWindow(const std::string& url);
  void CreateRootWindow(const engine::BrowserSettings& settings);
  void ResizeBrowserToClient();
  void RequestBrowserClose();
  // The browser id as the browser has it now (0 without a browser).
  int CurrentBrowserId();
  // Hears of host windows destroyed since the last look, from what the X server already sent.
  static void TakeHostWindowDestructions();

  RootWindow::Delegate* delegate_ = nullptr;
  bool is_popup_ = false;
  Rect start_rect_;
  std::unique_ptr<BrowserWindow> browser_window_;
  unsigned long hwnd_ = 0;
  // An off-screen browser's: no window of the host's, nothing of X.
  bool off_screen_ = false;
  std::string query_function_name_ = "zkQuery";
  std::string cancel_function_name_ = "zkQueryCancel";
  int dev_mode_enabled_ = 1;
  std::string reload_url_;
  int window_id_ = 0;
  int connection_id_ = 0;
  int browser_id_ = 0;
  // The host destroyed its window (seen on the main thread's connection, which watches it from
  // `watch_serial_` on).
  bool host_window_gone_ = false;
  unsigned long watch_serial_ = 0;
  bool window_destroyed_ = false;
  bool browser_destroyed_ = false;
  std::shared_ptr<RenderWidgetHook> hook_;
};

}  // namespace client
