#pragma once

#include <memory>
#include <string>

#include "engine/browser.h"

namespace client {

class RootWindow;
// Shared by the registry and posted tasks; the last reference deletes it on the main thread.
using RootWindowRef = std::shared_ptr<RootWindow>;

// One browser in one host window, and the identity under which the host knows it.
class RootWindow {
 public:
  // Implemented by the root window manager.
  class Delegate {
   public:
    virtual void OnRootWindowDestroyed(RootWindow* root_window) = 0;
    virtual void OnBrowserCreated(int connection_id, const int& window_id, engine::BrowserRef browser) = 0;
    virtual void OnFullscreenChanged(int connection_id, const int& window_id, const int& browser_id,
                                     bool fullscreen) = 0;
    virtual void OnTitleChanged(int connection_id, const int& window_id, const int& browser_id,
                                const std::string& title) = 0;
    virtual void OnAddressChanged(int connection_id, const int& window_id, const int& browser_id,
                                  const std::string& url) = 0;
    virtual void OnLoadingStateChanged(int connection_id, const int& window_id, const int& browser_id,
                                       bool is_loading, bool can_go_back, bool can_go_forward) = 0;
    virtual void OnLoadEvent(int connection_id, const int& window_id, const int& browser_id, const std::string& url,
                             const int& load_phase, const int& error_code) = 0;

   protected:
    virtual ~Delegate() = default;
  };

  static RootWindowRef Create();

  virtual void SetReloadUrl(const std::string& url) = 0;
  virtual void SetRect(int left, int top, int right, int bottom) = 0;
  virtual int GetWindowId() = 0;
  virtual void SetAppCaption(int enabled) = 0;
  virtual int GetConnectionId() = 0;
  virtual int IsWindowGone() = 0;
  virtual int GetBrowserId() = 0;
  virtual void Abandon() = 0;
  virtual void Init(Delegate* delegate, int connection_id, int window_id, unsigned long host_window,
                    const engine::Rect& rect, const engine::BrowserSettings& settings, const std::string& url,
                    const std::string& query_name, const std::string& cancel_name, const int& dev_mode_enabled) = 0;
  // A developer-tools window: the engine makes the window and puts a browser's inspector in it;
  // `self` is this window's own reference. Fills `settings` and returns what the engine reports to.
  virtual std::shared_ptr<engine::DevToolsClient> InitAsPopup(Delegate* delegate,
                                                              engine::DevToolsWindowSettings* settings,
                                                              std::weak_ptr<RootWindow> self) = 0;
  virtual bool IsPopup() = 0;
  virtual void Show(int mode) = 0;
  virtual void Hide() = 0;
  virtual void SetBounds(int x, int y, int width, int height) = 0;
  virtual void Close(bool force) = 0;
  virtual void SetDeviceScaleFactor(float factor) = 0;
  virtual float GetDeviceScaleFactor() = 0;
  virtual engine::BrowserRef GetBrowser() = 0;
  virtual unsigned long GetWindowHandle() = 0;
  virtual void Detach() = 0;
  virtual ~RootWindow() = default;
};

}  // namespace client
