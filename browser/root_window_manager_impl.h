/*
 * Two flows of calls meet here around one registry. Commands from a host come in with a connection
 * id and a window id that together name a root window, and reports from root windows and the
 * cookie code go the other way with the ids they concern. root_windows_ holds shared references,
 * while a root window knows its delegate by a plain pointer. A root window reports its destruction
 * after both its window and its browser are finished, so a close is often a request whose report
 * comes later.
 */
#pragma once

#include <map>
#include <memory>
#include <set>

#include "browser/cookie_helper.h"
#include "browser/message_origins.h"
#include "browser/root_window.h"
#include "browser/root_window_manager.h"

namespace client {

// The registry of root windows per host connection, and the host's window commands.
class RootWindowManagerImpl : public RootWindowManager, public RootWindow::Delegate, public cur_cookie::Delegate {
 public:
  RootWindowManagerImpl(bool terminate_when_all_windows_closed, RootWindowManager::Delegate* delegate);
  // RootWindowWin calls its delegate through a plain pointer, and others may still hold a
  // reference to a root window, so no root window may report here once this has run.
  ~RootWindowManagerImpl() override;

  // RootWindowManager
  bool CreateRootWindow(int connection_id, const int& window_id, uint32_t host_window, const Rect& rect,
                        const std::string& url, const std::string& query_function,
                        const std::string& cancel_function, const int& dev_mode_enabled) override;
  bool CloseRootWindow(int connection_id, const int& window_id) override;
  bool LoadUrl(int connection_id, const int& window_id, const std::string& url) override;
  // The 4 is not enforced, since an array parameter is a pointer: the caller must supply four
  // ints. RootWindowWin::SetRect takes edges, not a size, and drops a repeat: after Init with x
  // 10, y 20 and 300 by 200, the edges 10, 20, 310, 220 change nothing.
  bool SetRootWindowRect(int connection_id, const int& window_id, const int rect[4]) override;
  bool Navigate(int connection_id, const int& window_id, uint16_t code) override;
  bool RegisterSchemeForConnection(int connection_id, const std::string& scheme, const std::string& domain) override;
  bool CallPageFunction(int connection_id, const int& window_id, const std::string& function_name,
                        const std::string& argument, const int& use_process_message) override;
  void EvaluateScript(int connection_id, const int& window_id, uint32_t request_id, const std::string& world,
                      const std::string& script) override;
  void QueryCookie(int connection_id, const std::string& domain, int secure, const std::string& name,
                   int request_id) override;
  void StoreCookie(int connection_id, const std::string& domain, int secure, int httponly, const std::string& name,
                   const std::string& value, const std::string& path, int has_expires, int64_t expires,
                   int request_id) override;
  void OnConnectionClosed(int connection_id, bool force) override;
  void SetAppCaption(int connection_id, int window_id, int enabled) override;
  void RequestPopup(int connection_id, const std::string& url, const int& window_id, const int& browser_id) override;
  // RootWindowWin::InitAsPopup writes title, class and background into the settings, and the
  // client it returns holds the root window weakly. A strong reference must therefore be kept
  // elsewhere: if the root window is gone when the new window is reported on the main thread, that
  // window is closed again.
  std::shared_ptr<engine::DevToolsClient> CreateRootWindowAsPopup(engine::DevToolsWindowSettings* settings) override;
  void HandlePageCall(int connection_id, const int& window_id, const std::string& a0, const std::string& a1,
                      const std::string& a2, const std::string& a3) override;

  bool ApplyControl(int connection_id, const hostframe::FrameReader& frame) override;
  bool OffScreen(int connection_id, const hostframe::FrameReader& frame) override;
  bool RegisterAnsweringScheme(int connection_id, const std::string& scheme, const std::string& domain) override;
  void AnswerResource(int connection_id, const hostframe::FrameReader& frame) override;
  void Capture(int connection_id, const int& window_id, uint32_t request_id, const std::string& path) override;
  void PrintToPdf(int connection_id, const int& window_id, uint32_t request_id, const std::string& path) override;
  void FindInPage(int connection_id, const int& window_id, uint32_t request_id, uint32_t options,
                  const std::string& text) override;
  void HandleFocusChanged(int connection_id, const int& window_id, bool focused) override;
  void HandleAccelerator(int connection_id, const int& window_id, const std::string& accelerator) override;
  void HandleFocusLeaving(int connection_id, const int& window_id, bool forward) override;
  void HandleDecisionRequest(int connection_id, const int& window_id, const engine::DecisionRequest& request) override;
  void HandleDownloadReport(int connection_id, const int& window_id, const engine::DownloadReport& report) override;
  void AnswerDecision(int connection_id, const hostframe::FrameReader& frame) override;
  void PostMessageToPage(int connection_id, const int& window_id, const std::string& json) override;
  void AnswerPageRequest(int connection_id, const int& window_id, uint32_t request_id, bool refused,
                         const std::string& text) override;
  void SetMessageOrigins(int connection_id, const int& window_id, uint32_t rule, const std::string& origins) override;
  void HandlePageMessage(int connection_id, const int& window_id, uint32_t request_id, bool main_frame,
                         const std::string& frame_url, const std::string& text) override;

  // RootWindowWin passes the factor on as it is for a browser in a host window, but clamps and
  // rounds it for an off-screen one: 1.4 becomes 1 and 3.0 becomes 2.
  void SetDeviceScaleFactorForBrowser(int browser_id, float scale) override;
  void SetFrameRateForBrowser(int browser_id, int frames_per_second) override;
  void RelaySchemeRequest(int connection_id, const std::string& url) override;

  // The window id comes first here, the reverse of HostBrowser and the host commands. Both are
  // ints, so swapped arguments compile and look up the wrong pair.
  RootWindowRef FindRootWindow(int window_id, int connection_id);
  // A RootWindowWin has browser id 0 until its browser is created and keeps the last id after the
  // browser is gone, so 0 identifies no particular window.
  RootWindowRef FindRootWindowForBrowser(int browser_id);
  // The browser of the host's window, while it has one.
  engine::BrowserRef HostBrowser(int connection_id, int window_id);

  // RootWindow::Delegate
  void OnRootWindowDestroyed(RootWindow* root_window) override;
  // RootWindowWin stores the browser's id before this call and fits the browser to its window
  // after it, so the size may not be final yet.
  void OnBrowserCreated(int connection_id, const int& window_id, engine::BrowserRef browser) override;
  // The id references hold good for the duration of the call: browser_id is bound to a temporary,
  // and the other two to members that Detach sets to 0. Copy them for any later task. browser_id
  // is 0 when the window has no browser.
  void OnFullscreenChanged(int connection_id, const int& window_id, const int& browser_id, bool fullscreen) override;
  void OnTitleChanged(int connection_id, const int& window_id, const int& browser_id,
                      const std::string& title) override;
  void OnAddressChanged(int connection_id, const int& window_id, const int& browser_id,
                        const std::string& url) override;
  void OnLoadingStateChanged(int connection_id, const int& window_id, const int& browser_id, bool is_loading,
                             bool can_go_back, bool can_go_forward) override;
  void OnLoadEvent(int connection_id, const int& window_id, const int& browser_id, const std::string& url,
                   const int& load_phase, const int& error_code) override;

  // cur_cookie::Delegate, on the engine's thread: moved to the main thread.
  void OnCookieQueryResult(int connection_id, const std::string& domain, const std::string& name,
                           const std::string& value, int request_id, const int& found) override;
  void OnCookieStoreResult(int connection_id, const std::string& domain, const std::string& name,
                           const std::string& value, int request_id, const int& success) override;

 private:
  void OnRootWindowCreated(RootWindowRef root_window);
  void QuitIfEmpty();
  // The settings given to RootWindowWin::Init must have off_screen set: without it a host window
  // of 0 makes Init return before it creates a browser. With it, the browser is created on the
  // calling thread, not in a posted task.
  bool CreateOffScreenRootWindow(int connection_id, int window_id, const hostframe::FrameReader& frame);

  const bool terminate_when_all_windows_closed_;
  RootWindowManager::Delegate* delegate_;
  // Ordered by address, as the registry always was; holding a reference keeps a window alive.
  std::set<RootWindowRef> root_windows_;
  MessageOrigins message_origins_;
  // Decisions a host asked for before its browser was made, by (connection, window id): the kinds and
  // the timeout.
  std::map<std::pair<int, int>, std::pair<uint32_t, int>> pending_decisions_;
  // Holds the views the engine makes itself until their own window exists.
  engine::TempWindow temp_window_;
};

}  // namespace client
