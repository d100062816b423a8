#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "browser/message_router_browser_side.h"
#include "engine/browser.h"
#include "engine/host_decisions.h"

namespace client {

class RenderWidgetHook;

// The engine client of one browser: settles locally what needs no host (error pages, the console
// log, popups) and reports everything the host must hear to its delegate, on the main thread.
class ClientHandler : public engine::BrowserClient, public std::enable_shared_from_this<ClientHandler> {
 public:
  // Implemented by the browser window; every operation runs on the main thread.
  class Delegate {
   public:
    virtual void OnBrowserCreated(engine::BrowserRef browser) = 0;
    virtual void OnBrowserClosing(engine::BrowserRef browser) = 0;
    virtual void OnBrowserClosed(engine::BrowserRef browser) = 0;
    virtual void OnAddressChanged(const std::string& url) = 0;
    virtual void OnTitleChanged(const std::string& title) = 0;
    virtual void OnFullscreenChanged(bool fullscreen) = 0;
    virtual void OnLoadingStateChanged(bool is_loading, bool can_go_back, bool can_go_forward) = 0;
    virtual void OnLoadEvent(const std::string& url, const int& load_phase, const int& error_code) = 0;
    virtual void GetQueryFunctionNames(std::string& query_name, std::string& cancel_name) = 0;
    virtual bool OnPageCall(engine::BrowserRef browser, int source_process, const std::string& a0,
                            const std::string& a1, const std::string& a2, const std::string& a3) = 0;
    // A frame of the page sent its host a message through `trell` (request_id 0: no answer awaited).
    virtual void OnTrellMessage(int request_id, bool main_frame, const std::string& frame_url,
                                const std::string& text) = 0;
    virtual void OnFocusChanged(bool /*focused*/) {}
    virtual void OnAccelerator(const std::string& /*accelerator*/) {}
    virtual void OnDecisionRequested(const engine::DecisionRequest& /*request*/) {}
    virtual void OnDownloadReport(const engine::DownloadReport& /*report*/) {}
    virtual void OnFocusLeaving(bool /*forward*/) {}
    virtual int IsDevModeEnabled() = 0;
    virtual int GetConnectionId() = 0;
    virtual int GetWindowId() = 0;

   protected:
    virtual ~Delegate() = default;
  };

  ClientHandler(Delegate* delegate, const std::string& startup_url);
  ~ClientHandler() override;

  std::string GetStartupUrl() const { return startup_url_; }
  void SetReloadUrl(const std::string& url);
  std::string GetReloadUrl() const;
  // No report reaches the delegate after this (posted to the main thread when called elsewhere).
  void DetachDelegate();
  // The press-to-drag of the window this browser lives in.
  void SetRenderWidgetHook(std::shared_ptr<RenderWidgetHook> hook) { hook_ = std::move(hook); }

  // engine::BrowserClient, on the engine's UI thread.
  void OnAfterCreated(engine::BrowserRef browser) override;
  bool DoClose(engine::BrowserRef browser) override;
  void OnBeforeClose(engine::BrowserRef browser) override;
  void OnAddressChange(engine::BrowserRef browser, const std::string& url) override;
  void OnTitleChange(engine::BrowserRef browser, const std::string& title) override;
  void OnLoadingStateChange(engine::BrowserRef browser, bool is_loading, bool can_go_back,
                            bool can_go_forward) override;
  void OnLoadStart(engine::BrowserRef browser, const std::string& url) override;
  void OnLoadEnd(engine::BrowserRef browser, const std::string& url) override;
  void OnLoadError(engine::BrowserRef browser, bool main_frame, int error_code, const std::string& error_text,
                   const std::string& failed_url) override;
  bool OnBeforePopup(engine::BrowserRef browser, const std::string& target_url) override;
  bool OnConsoleMessage(engine::BrowserRef browser, const std::string& message, const std::string& source,
                        int line) override;
  bool OnMousePress(engine::BrowserRef browser, int button, int x_root, int y_root) override;
  bool OnProcessMessageReceived(engine::BrowserRef browser, const ProcessMessage& message) override;
  void OnBeforeBrowse(engine::BrowserRef browser, bool is_main_frame) override;
  void OnRenderProcessTerminated(engine::BrowserRef browser, engine::TerminationStatus status) override;
  bool OnPreKeyEvent(engine::BrowserRef browser, const engine::KeyEvent& event) override;
  void OnBeforeContextMenu(engine::BrowserRef browser, const engine::ContextMenuParams& params,
                           engine::ContextMenuModel& model) override;
  void OnContextMenuCommand(engine::BrowserRef browser, const engine::ContextMenuParams& params,
                            int command_id) override;
  bool OnProtocolExecution(engine::BrowserRef browser, const std::string& url) override;
  void OnCertificateError(engine::BrowserRef browser, int error_code, const std::string& request_url,
                          const engine::CertificateInfo& certificate) override;
  std::string OnBeforeDownload(engine::BrowserRef browser, const std::string& suggested_name) override;
  void OnDownloadComplete(engine::BrowserRef browser, const std::string& path) override;
  void OnFocusChanged(engine::BrowserRef browser, bool focused) override;
  void OnAccelerator(engine::BrowserRef browser, const std::string& accelerator) override;
  void OnDecisionRequested(engine::BrowserRef browser, const engine::DecisionRequest& request) override;
  void OnDownloadReport(engine::BrowserRef browser, const engine::DownloadReport& report) override;
  std::shared_ptr<engine::DevToolsClient> OnDevToolsWindowRequested(engine::BrowserRef browser,
                                                                    engine::DevToolsWindowSettings* settings) override;

  // The error page shown in place of a page that failed to load. `extra_html` goes in as it
  // stands: text from outside must be escaped first.
  static std::string ErrorPage(const std::string& failed_url, int error_code, const std::string& extra_html);

 private:
  // Runs `report` with the delegate on the main thread, in the order reports were raised.
  void Report(std::function<void(Delegate*)> report);

  const std::string startup_url_;
  mutable std::mutex reload_url_lock_;  // written on the main thread, read on the UI thread
  std::string reload_url_;
  const std::string console_log_file_;
  // The delegate is used on the main thread only; engine threads post their reports there.
  std::atomic<Delegate*> delegate_;
  // The window's browser UI flag, read from the delegate where it lives (the host sets it once,
  // when it creates the window); the engine's thread never calls into the delegate.
  const int dev_mode_enabled_;
  CefMessageRouterConfig router_config_;
  int browser_count_ = 0;
  std::shared_ptr<RenderWidgetHook> hook_;
  // The query router and its handlers, from the first browser until the last has closed.
  std::shared_ptr<CefMessageRouterBrowserSide> message_router_;
  std::vector<std::unique_ptr<CefMessageRouterBrowserSide::Handler>> query_handlers_;
  // When each browser was last reloaded after a crash (UI thread): a page that takes its web
  // process down as it loads must not be reloaded for ever.
  std::map<int, std::deque<std::chrono::steady_clock::time_point>> crash_reloads_;
};

class ClientHandlerStd : public ClientHandler {
 public:
  using ClientHandler::ClientHandler;
};

}  // namespace client
