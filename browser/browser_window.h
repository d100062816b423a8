/*
 * Declares the layer between a client handler, which reports what the browser does, and a root
 * window, which answers questions about identity and settings. Some reports are forwarded inline
 * to the delegate, others are implemented in the source file with the window manager as their
 * target. A subclass creates the handler and the browser; the base class holds both and clears
 * them together. In the normal course the calls come as created, closing, closed, and the last may
 * end this object's life.
 */
#pragma once

#include <memory>
#include <string>

#include "browser/client_handler.h"
#include "engine/browser.h"

namespace client {

// Owns one browser and its client handler, and relays the handler's reports to its owner.
class BrowserWindow : public ClientHandler::Delegate {
 public:
  // Implemented by the root window.
  class Delegate {
   public:
    virtual void OnBrowserCreated(engine::BrowserRef browser) = 0;
    // Called last, once the browser and handler are released. The implementer may delete the
    // BrowserWindow from inside this call.
    virtual void OnBrowserWindowDestroyed() = 0;
    virtual void OnAddressChanged(const std::string& url) = 0;
    virtual void OnTitleChanged(const std::string& title) = 0;
    virtual void OnFullscreenChanged(bool fullscreen) = 0;
    virtual void OnLoadingStateChanged(bool is_loading, bool can_go_back, bool can_go_forward) = 0;
    // load_phase is 0 when a load starts and 1 when it ends or fails; error_code is 0 unless it
    // failed. A failed load thus arrives as phase 1 with a nonzero code.
    virtual void OnLoadEvent(const std::string& url, const int& load_phase, const int& error_code) = 0;
    // Fills both strings in place. The handler reads them in its constructor and builds its
    // message router from them later, so a change after that does not reach it.
    virtual void GetQueryFunctionNames(std::string& query_name, std::string& cancel_name) = 0;
    // 0 locks the developer menu and the browser's shortcut keys; any other value leaves them
    // available. The client handler takes its copy when it is constructed.
    virtual int IsDevModeEnabled() = 0;
    virtual int GetConnectionId() = 0;
    virtual int GetWindowId() = 0;
    virtual int GetBrowserId() = 0;

   protected:
    virtual ~Delegate() = default;
  };

  // ClientHandler::Delegate
  void OnBrowserCreated(engine::BrowserRef browser) override;
  // Only sets the closing flag; the delegate hears nothing until the browser has closed.
  void OnBrowserClosing(engine::BrowserRef browser) override;
  void OnBrowserClosed(engine::BrowserRef browser) override;
  void OnAddressChanged(const std::string& url) override { delegate_->OnAddressChanged(url); }
  void OnTitleChanged(const std::string& title) override { delegate_->OnTitleChanged(title); }
  void OnFullscreenChanged(bool fullscreen) override { delegate_->OnFullscreenChanged(fullscreen); }
  void OnLoadingStateChanged(bool is_loading, bool can_go_back, bool can_go_forward) override {
    delegate_->OnLoadingStateChanged(is_loading, can_go_back, can_go_forward);
  }
  void OnLoadEvent(const std::string& url, const int& load_phase, const int& error_code) override {
    delegate_->OnLoadEvent(url, load_phase, error_code);
  }
  void GetQueryFunctionNames(std::string& query_name, std::string& cancel_name) override {
    delegate_->GetQueryFunctionNames(query_name, cancel_name);
  }
  bool OnPageCall(engine::BrowserRef browser, int source_process, const std::string& a0, const std::string& a1,
                  const std::string& a2, const std::string& a3) override;
  void OnFocusChanged(bool focused) override;
  void OnAccelerator(const std::string& accelerator) override;
  void OnDecisionRequested(const engine::DecisionRequest& request) override;
  void OnDownloadReport(const engine::DownloadReport& report) override;
  void OnFocusLeaving(bool forward) override;
  void OnTrellMessage(int request_id, bool main_frame, const std::string& frame_url,
                      const std::string& text) override;
  int IsDevModeEnabled() override { return delegate_->IsDevModeEnabled(); }
  int GetConnectionId() override { return delegate_->GetConnectionId(); }
  int GetWindowId() override { return delegate_->GetWindowId(); }

  ~BrowserWindow() override;

  virtual void CreateBrowser(unsigned long parent, const engine::BrowserSettings& settings) = 0;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void SetBounds(int x, int y, int width, int height) = 0;
  virtual void SetFocus(bool focus) = 0;
  // Scaling is optional for a subclass: by default a new factor is ignored and 1.0 is reported.
  virtual void SetDeviceScaleFactor(float) {}
  virtual float GetDeviceScaleFactor() const { return 1.0f; }
  virtual unsigned long GetWindowHandle() const = 0;

  // Empty until the browser is reported created and again after ReleaseBrowser, so callers must
  // check it.
  engine::BrowserRef GetBrowser() const { return browser_; }
  // Becomes true when closing begins, before the browser is gone; GetBrowser can still return it
  // then.
  bool IsClosing() const { return is_closing_; }
  // Drops the browser and the handler without telling the delegate; the handler's late reports
  // are dropped.
  void ReleaseBrowser(engine::BrowserRef browser);
  // The pointer is borrowed and null after ReleaseBrowser. Don't keep it beyond the current call.
  ClientHandler* client_handler() const { return client_handler_.get(); }

 protected:
  explicit BrowserWindow(Delegate* delegate) : delegate_(delegate) {}

  // Not owned and used without a null check, so it must be valid for as long as this object
  // receives reports.
  Delegate* delegate_;
  engine::BrowserRef browser_;
  // Shared with the engine's browser, which is given it at creation. Resetting it here may not
  // destroy the handler, which is why it is detached first.
  std::shared_ptr<ClientHandler> client_handler_;
  bool is_closing_ = false;
};

// The browser's window is a child of a window given by the root window.
class BrowserWindowStdWin : public BrowserWindow {
 public:
  BrowserWindowStdWin(Delegate* delegate, const std::string& startup_url, std::shared_ptr<RenderWidgetHook> hook);

  void CreateBrowser(unsigned long parent, const engine::BrowserSettings& settings) override;
  void Show() override;
  void Hide() override;
  void SetBounds(int x, int y, int width, int height) override;
  void SetFocus(bool focus) override;
  unsigned long GetWindowHandle() const override;
};

}  // namespace client
