#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/dev_tools.h"
#include "engine/host_decisions.h"
#include "zkcipc/host_frame.h"

namespace client {

// The registry of browser windows per host connection and the host's window commands. The host
// link reaches it only through this interface.
class RootWindowManager {
 public:
  // Turns reports into host notifications; implemented by the main context.
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void OnRootWindowClosed(int connection_id, const int& window_id) = 0;
    virtual void NotifyBrowserCreated(int connection_id, const int& window_id, const int& browser_id,
                                      uint32_t browser_window) = 0;
    virtual void NotifyPopupRequested(int connection_id, const int& window_id, const int& browser_id,
                                      const std::string& target_url) = 0;
    virtual void NotifySchemeRequest(int connection_id, const std::string& url) = 0;
    virtual void NotifyPageCall(int connection_id, const int& window_id, const int& browser_id,
                                const std::string& a0, const std::string& a1, const std::string& a2,
                                const std::string& a3) = 0;
    virtual void NotifyFullscreenChanged(int connection_id, int window_id, int browser_id, bool fullscreen) = 0;
    virtual void NotifyTitleChanged(int connection_id, const int& window_id, const int& browser_id,
                                    const std::string& title) = 0;
    virtual void NotifyAddressChanged(int connection_id, const int& window_id, const int& browser_id,
                                      const std::string& url) = 0;
    virtual void NotifyLoadingStateChanged(int connection_id, const int& window_id, const int& browser_id,
                                           bool is_loading, bool can_go_back, bool can_go_forward) = 0;
    virtual void NotifyLoadEvent(int connection_id, const int& window_id, const int& browser_id,
                                 const std::string& url, const int& load_phase, const int& error_code) = 0;
    virtual void NotifyCookieQueryResult(int connection_id, const std::string& domain, const std::string& name,
                                         const std::string& value, int request_id, const int& found) = 0;
    virtual void NotifyCookieStoreResult(int connection_id, const std::string& domain, const std::string& name,
                                         const std::string& value, int request_id, const int& success) = 0;
    // status: 0 the value as JSON, 1 the exception's message, 2 no such browser.
    virtual void NotifyScriptResult(int connection_id, const int& window_id, const int& browser_id,
                                    uint32_t request_id, int status, const std::string& text) = 0;
    // A frame of the window's page sent its host a message (`text`, JSON); request_id 0, or the
    // page awaits the host's answer to it. False when it was dropped (its host has not read for long).
    virtual bool NotifyPageMessage(int, const int&, const int&, uint32_t /*request_id*/, bool /*main_frame*/,
                                   const std::string& /*origin*/, const std::string& /*text*/) {
      return true;
    }
    virtual void NotifyFocusChanged(int, const int&, const int&, bool /*focused*/) {}
    virtual void NotifyAccelerator(int, const int&, const int&, const std::string& /*accelerator*/) {}
    // The host is asked to decide; false when the request could not be sent.
    virtual bool NotifyDecisionRequest(int, const int&, const int&, const engine::DecisionRequest& /*request*/) {
      return false;
    }
    virtual void NotifyDownloadProgress(int, const int&, const int&, const engine::DownloadReport& /*report*/) {}
    virtual void NotifyFocusLeaving(int, const int&, const int&, bool /*forward*/) {}
    // status: 0 the path written, 1 what failed, 2 no such browser.
    virtual void NotifyPrintResult(int, const int&, const int&, uint32_t /*request_id*/, int /*status*/,
                                   const std::string& /*text*/) {}
    virtual void NotifyFindResult(int, const int&, const int&, uint32_t /*request_id*/, int /*matches*/,
                                  int /*current*/) {}
    // A request to a scheme the host answers; `text` is its head and its body in base64. False when
    // it was dropped (its host has not read for long).
    virtual bool NotifyResourceRequest(int, const int&, const int&, uint32_t /*request_id*/,
                                       const std::string& /*text*/) {
      return true;
    }
    // status: 0 the PNG in base64 (or the path written), 1 what failed, 2 no such browser.
    virtual void NotifyCaptureResult(int, const int&, const int&, uint32_t /*request_id*/, int /*status*/,
                                     const std::string& /*text*/) {}
  };

  struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
  };

  virtual ~RootWindowManager() = default;

  // Host commands, on the main thread.
  virtual bool CreateRootWindow(int connection_id, const int& window_id, uint32_t host_window, const Rect& rect,
                                const std::string& url, const std::string& query_function,
                                const std::string& cancel_function, const int& dev_mode_enabled) = 0;
  virtual bool CloseRootWindow(int connection_id, const int& window_id) = 0;
  virtual bool LoadUrl(int connection_id, const int& window_id, const std::string& url) = 0;
  virtual bool SetRootWindowRect(int connection_id, const int& window_id, const int rect[4]) = 0;
  virtual bool Navigate(int connection_id, const int& window_id, uint16_t code) = 0;
  virtual bool RegisterSchemeForConnection(int connection_id, const std::string& scheme, const std::string& domain) = 0;
  virtual bool CallPageFunction(int connection_id, const int& window_id, const std::string& function_name,
                                const std::string& argument, const int& use_process_message) = 0;
  // Runs script in the window's main frame for its value; always answered (NotifyScriptResult).
  virtual void EvaluateScript(int connection_id, const int& window_id, uint32_t request_id, const std::string& world,
                              const std::string& script) = 0;
  virtual void QueryCookie(int connection_id, const std::string& domain, int secure, const std::string& name,
                           int request_id) = 0;
  virtual void StoreCookie(int connection_id, const std::string& domain, int secure, int httponly,
                           const std::string& name, const std::string& value, const std::string& path,
                           int has_expires, int64_t expires, int request_id) = 0;

  // A host connection went away: its windows close. May be called on any thread.
  virtual void OnConnectionClosed(int connection_id, bool force) = 0;
  virtual void SetAppCaption(int connection_id, int window_id, int enabled) = 0;
  // A page of the window asked for a new window (main thread).
  virtual void RequestPopup(int, const std::string&, const int&, const int&) {}
  // On the engine's UI thread: a developer-tools root window, registered; what the engine reports
  // the window to. Null when there is none to be had.
  virtual std::shared_ptr<engine::DevToolsClient> CreateRootWindowAsPopup(engine::DevToolsWindowSettings*) {
    return nullptr;
  }
  // A page's "Prompt.DSF" query (main thread).
  virtual void SetDeviceScaleFactorForBrowser(int, float) {}
  // A page's "Prompt.FPS" query (main thread): an off-screen browser's frame rate; below 1, the
  // program's default.
  virtual void SetFrameRateForBrowser(int, int) {}
  // A request reached a scheme handler the connection registered (any thread).
  virtual void RelaySchemeRequest(int, const std::string&) {}
  // Messages with the page's `trell` (main thread): a host's message for the main frame, its answer
  // or refusal to a page's request, and which frames may talk to it.
  virtual void PostMessageToPage(int, const int&, const std::string& /*json*/) {}
  virtual void AnswerPageRequest(int, const int&, uint32_t /*request_id*/, bool /*refused*/,
                                 const std::string& /*text*/) {}
  virtual void SetMessageOrigins(int, const int&, uint32_t /*rule*/, const std::string& /*origins*/) {}
  // A control of one browser (zoom, user agent, sound, visibility, focus, same-origin policy), as
  // the host's frame says; false for a window the host does not have.
  virtual bool ApplyControl(int /*connection_id*/, const hostframe::FrameReader& /*frame*/) { return false; }
  // An off-screen browser's creation, input or size, as the host's frame says; false when there
  // is no such browser (or none can be made).
  virtual bool OffScreen(int /*connection_id*/, const hostframe::FrameReader& /*frame*/) { return false; }
  // A scheme (and domain) the host answers itself; false for one it cannot (http, file, ...).
  virtual bool RegisterAnsweringScheme(int, const std::string& /*scheme*/, const std::string& /*domain*/) {
    return false;
  }
  // The host's answer to one of those requests: its start, a piece of its body, or its failure.
  virtual void AnswerResource(int /*connection_id*/, const hostframe::FrameReader& /*frame*/) {}
  // The window's page as a PDF file; always answered (NotifyPrintResult).
  virtual void PrintToPdf(int, const int&, uint32_t /*request_id*/, const std::string& /*path*/) {}
  // Finds text in the window's page; always answered (NotifyFindResult).
  virtual void FindInPage(int, const int&, uint32_t /*request_id*/, uint32_t /*options*/, const std::string& /*text*/) {}
  // A picture of the window's view: to `path`, or back to the host; always answered.
  virtual void Capture(int, const int&, uint32_t /*request_id*/, const std::string& /*path*/) {}
  // One of the window's accelerators was pressed (main thread).
  virtual void HandleAccelerator(int, const int&, const std::string& /*accelerator*/) {}
  // The window's browser gained or lost the keyboard focus (any thread).
  virtual void HandleFocusChanged(int, const int&, bool /*focused*/) {}
  // Tab took the keyboard focus out of the window's page (main thread).
  virtual void HandleFocusLeaving(int, const int&, bool /*forward*/) {}
  // The window's browser asks its host to decide (main thread); an unsent request is decided as if
  // nobody had been asked.
  virtual void HandleDecisionRequest(int, const int&, const engine::DecisionRequest& /*request*/) {}
  virtual void HandleDownloadReport(int, const int&, const engine::DownloadReport& /*report*/) {}
  // The host's answer to a decision (149).
  virtual void AnswerDecision(int /*connection_id*/, const hostframe::FrameReader& /*frame*/) {}
  // A frame of the window's page sent a message through `trell` (any thread).
  virtual void HandlePageMessage(int, const int&, uint32_t /*request_id*/, bool /*main_frame*/,
                                 const std::string& /*frame_url*/, const std::string& /*text*/) {}
  // A page of the window called the host (main thread).
  virtual void HandlePageCall(int, const int&, const std::string&, const std::string&, const std::string&,
                              const std::string&) {}
};

}  // namespace client
