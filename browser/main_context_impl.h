/*
 * Connects host programs on the IPC link with the browser windows on this side. Connection changes
 * and command frames come in through the link's delegate methods, and what windows and pages do
 * comes back through the Notify methods and leaves as frames addressed by connection id. The
 * object owns the window manager that both directions work with, along with the helper objects for
 * traffic with the hosts. Calls go in the order construction, Initialize, the main loop, Shutdown,
 * destruction.
 */
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>

#include "browser/ipc_srv_context.h"
#include "browser/main_context.h"
#include "browser/answer_outbox.h"
#include "browser/host_pieces.h"
#include "browser/off_screen_frames.h"
#include "browser/page_call_back_pressure.h"
#include "browser/root_window_manager.h"
#include "common/command_line.h"

namespace client {

// One object plays three parts, so events from the link and from the windows meet in the same
// state. Connection ids are uint32_t in the IPC methods and int in the window manager's, so an id
// changes signedness on its way through; convert it before comparing or using it as a map key.
class MainContextImpl : public MainContext,
                        public IPCSrvContext::Delegate,
                        public RootWindowManager::Delegate {
 public:
  using RootWindowManagerFactory =
      std::function<std::unique_ptr<RootWindowManager>(bool terminate_when_all_windows_closed,
                                                       RootWindowManager::Delegate* delegate)>;

  static constexpr const wchar_t* kPipeName = L"NP_AFEA0CC0-56FF-4CA0-8814-579989C5AF5A";

  MainContextImpl(const CommandLine& command_line, bool terminate_when_all_windows_closed,
                  RootWindowManagerFactory root_window_manager_factory);
  ~MainContextImpl() override;

  // MainContext
  std::string ConsoleLogPath() override;
  std::string DownloadDirectory(const std::string& file_name) override;
  std::string WorkingDirectory() override;
  uint32_t BackgroundColor() override { return background_color_; }
  void FillEngineSettings(engine::Settings* settings) override;
  void FillBrowserSettings(engine::BrowserSettings* settings) override;
  // Lends the pointer while ownership stays here. It is null until a manager is in place, and a
  // pointer kept across a replacement of the manager dangles.
  RootWindowManager* GetRootWindowManager() override { return root_window_manager_.get(); }
  bool PrepareOffScreenHost(int connection_id) override;
  // The frame arrives in shared ownership: it lives as long as one holder remains, so it can be
  // kept beyond this call without copying its contents.
  void OnOffScreenFrame(int connection_id, int window_id, int browser_id, std::shared_ptr<HeldFrame> frame) override;
  void OnOffScreenPopupGone(int connection_id, int window_id, int browser_id, uint32_t popup) override;
  void OnOffScreenCursorHidden(int connection_id, int window_id, int browser_id) override;
  void OnOffScreenCaret(int connection_id, int window_id, int browser_id, bool editing, int x, int y, int width,
                        int height) override;

  // Engine up, host link listening, window manager present.
  bool Initialize(const engine::Settings& settings, engine::App* application);
  // After the loop ended: the host link stops first, so that no event reaches what goes next.
  void Shutdown();

  // IPCSrvContext::Delegate
  void OnConnectionStateChanged(uint32_t connection_id, const int& connected) override;
  // The frame is passed by reference, so bytes that are needed after the call returns have to be
  // copied.
  int OnHostCommand(const std::vector<uint8_t>& frame) override;
  void OnHostDrained(uint32_t connection_id) override;

  // RootWindowManager::Delegate
  void OnRootWindowClosed(int connection_id, const int& window_id) override;
  // The const int& parameters here and below repeat the base class signatures. Changing one to a
  // plain int in this class alone makes the override fail to compile.
  void NotifyBrowserCreated(int connection_id, const int& window_id, const int& browser_id,
                            uint32_t browser_window) override;
  void NotifyPopupRequested(int connection_id, const int& window_id, const int& browser_id,
                            const std::string& target_url) override;
  void NotifySchemeRequest(int connection_id, const std::string& url) override;
  void NotifyPageCall(int connection_id, const int& window_id, const int& browser_id, const std::string& a0,
                      const std::string& a1, const std::string& a2, const std::string& a3) override;
  void NotifyFullscreenChanged(int connection_id, int window_id, int browser_id, bool fullscreen) override;
  void NotifyTitleChanged(int connection_id, const int& window_id, const int& browser_id,
                          const std::string& title) override;
  void NotifyAddressChanged(int connection_id, const int& window_id, const int& browser_id,
                            const std::string& url) override;
  void NotifyLoadingStateChanged(int connection_id, const int& window_id, const int& browser_id, bool is_loading,
                                 bool can_go_back, bool can_go_forward) override;
  void NotifyLoadEvent(int connection_id, const int& window_id, const int& browser_id, const std::string& url,
                       const int& load_phase, const int& error_code) override;
  // A cookie answer names no window or browser, so request_id is what tells apart two questions
  // about the same domain and name.
  void NotifyCookieQueryResult(int connection_id, const std::string& domain, const std::string& name,
                               const std::string& value, int request_id, const int& found) override;
  void NotifyCookieStoreResult(int connection_id, const std::string& domain, const std::string& name,
                               const std::string& value, int request_id, const int& success) override;
  // The request id travels back with the result, so answers that finish out of order can still be
  // matched. It is unsigned here but int in the two cookie answers above.
  void NotifyScriptResult(int connection_id, const int& window_id, const int& browser_id, uint32_t request_id,
                          int status, const std::string& text) override;
  bool NotifyPageMessage(int connection_id, const int& window_id, const int& browser_id, uint32_t request_id,
                         bool main_frame, const std::string& origin, const std::string& text) override;

  bool NotifyResourceRequest(int connection_id, const int& window_id, const int& browser_id, uint32_t request_id,
                             const std::string& text) override;
  void NotifyPrintResult(int connection_id, const int& window_id, const int& browser_id, uint32_t request_id,
                         int status, const std::string& text) override;
  void NotifyFindResult(int connection_id, const int& window_id, const int& browser_id, uint32_t request_id,
                        int matches, int current) override;
  void NotifyAccelerator(int connection_id, const int& window_id, const int& browser_id,
                         const std::string& accelerator) override;
  void NotifyFocusChanged(int connection_id, const int& window_id, const int& browser_id, bool focused) override;
  bool NotifyDecisionRequest(int connection_id, const int& window_id, const int& browser_id,
                             const engine::DecisionRequest& request) override;
  void NotifyDownloadProgress(int connection_id, const int& window_id, const int& browser_id,
                              const engine::DownloadReport& report) override;
  void NotifyFocusLeaving(int connection_id, const int& window_id, const int& browser_id, bool forward) override;
  void NotifyCaptureResult(int connection_id, const int& window_id, const int& browser_id, uint32_t request_id,
                           int status, const std::string& text) override;

  void NotifyHostConnected(uint32_t connection_id);
  // What a page sends of itself (a message, a request to its host's scheme), at its host's pace and
  // within the bound of what waits for a host; false when dropped.
  bool SendBounded(hostframe::FrameWriter head, const std::string& text);
  // An answer with a status and a text of any length (a script's, a capture's, a print's).
  void SendStatusAnswer(hostframe::FrameType type, int connection_id, int window_id, int browser_id,
                        uint32_t request_id, int status, const std::string& text);

  // For tests that drive the dispatch without an engine.
  void SetRootWindowManagerForTesting(std::unique_ptr<RootWindowManager> manager) {
    // The new pointer is stored first and the previous manager, if there is one, is destroyed
    // after that. Pointers obtained earlier from GetRootWindowManager must be fetched again.
    root_window_manager_ = std::move(manager);
  }

 private:
  CommandLine command_line_;
  bool terminate_when_all_windows_closed_;
  // Kept as a function because a manager needs its delegate when it is created, and that delegate
  // is this object, which has to exist first.
  RootWindowManagerFactory root_window_manager_factory_;
  std::atomic<bool> initialized_{false};  // read on the transport's worker thread
  // A plain bool, unlike initialized_, so it must not be shared between threads without other
  // synchronisation.
  bool shutdown_ = false;
  // All four bytes are 0xFF, so the default is the same colour whatever the order of the channels.
  uint32_t background_color_ = 0xFFFFFFFF;
  // Members are destroyed in reverse order, so the helpers declared below are gone before this
  // one. A manager still held at that point must not call back into methods that use them.
  std::unique_ptr<RootWindowManager> root_window_manager_;
  PageCallBackPressure back_pressure_;
  AnswerOutbox answer_outbox_;
  HostPieces host_pieces_;
  // Sends through the host link like every notification.
  OffScreenFrames off_screen_frames_{[](const std::vector<uint8_t>& bytes) {
    // The target is read from the frame's own header, so the connection id must be written before
    // the bytes get here: a frame made for connection 3 goes to connection 3. The lambda captures
    // nothing and looks the link up at each send.
    IPCSrvContext::GetInstance()->Send(hostframe::FrameReader(bytes).connection_id(), bytes);
  }};
  // Hosts whose page messages are being dropped (AnswerOutbox::kMaxHeld), said once per episode.
  std::map<uint32_t, bool> dropping_;
};

}  // namespace client
