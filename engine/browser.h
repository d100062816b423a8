// One web view in a window of its own, placed inside a window that another program owns.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <functional>
#include <string>

#include "common/process_message.h"
#include "engine/dev_tools.h"
#include "engine/engine.h"
#include "engine/ui_events.h"

namespace engine {

class Browser;
using BrowserRef = std::shared_ptr<Browser>;

// Why a page's web process ended when nobody asked it to.
struct DecisionRequest;
struct DownloadReport;

enum class TerminationStatus { kCrashed, kOutOfMemory };
enum class PointerAction;

// A server certificate as the error page shows it. Byte strings; absent when the certificate has
// no such part.
struct CertificateInfo {
  std::string subject;  // display name: common name, else organisation, else unit; empty when none
  std::string issuer;
  std::optional<std::string> serial;
  std::optional<std::string> der;
  std::optional<std::string> pem;
  int64_t valid_start = 0;  // seconds since the epoch, UTC
  int64_t valid_expiry = 0;
};

// What the engine reports about one browser, on the engine's UI thread.
class BrowserClient {
 public:
  virtual ~BrowserClient() = default;
  // The view is in its parent window and mapped.
  virtual void OnAfterCreated(BrowserRef browser) = 0;
  // The page agreed to close; false lets the close go on.
  virtual bool DoClose(BrowserRef browser) = 0;
  virtual void OnBeforeClose(BrowserRef browser) = 0;
  virtual void OnAddressChange(BrowserRef browser, const std::string& url) = 0;
  virtual void OnTitleChange(BrowserRef browser, const std::string& title) = 0;
  virtual void OnLoadingStateChange(BrowserRef browser, bool is_loading, bool can_go_back, bool can_go_forward) = 0;
  virtual void OnLoadStart(BrowserRef browser, const std::string& url) = 0;
  virtual void OnLoadEnd(BrowserRef browser, const std::string& url) = 0;
  virtual void OnLoadError(BrowserRef browser, bool main_frame, int error_code, const std::string& error_text,
                           const std::string& failed_url) = 0;
  // A page wants a new window; true cancels it (no window is ever made).
  virtual bool OnBeforePopup(BrowserRef browser, const std::string& target_url) = 0;
  virtual bool OnConsoleMessage(BrowserRef browser, const std::string& message, const std::string& source,
                                int line) = 0;
  // A mouse button went down in the page; true keeps it from the page.
  virtual bool OnMousePress(BrowserRef browser, int button, int x_root, int y_root) = 0;
  // A message from the page's web process; true when it was handled.
  virtual bool OnProcessMessageReceived(BrowserRef browser, const client::ProcessMessage& message) = 0;
  // The main frame starts a new navigation.
  virtual void OnBeforeBrowse(BrowserRef browser, bool is_main_frame) = 0;
  // The page's web process is gone; the view stays, empty, until something loads into it.
  virtual void OnRenderProcessTerminated(BrowserRef browser, TerminationStatus status) = 0;
  // A key, before the page or the engine's own key handling sees it; true swallows it.
  virtual bool OnPreKeyEvent(BrowserRef browser, const KeyEvent& event) = 0;
  // The engine's menu for a right-click, as `model`; what is left of it is shown (nothing when
  // it is empty).
  virtual void OnBeforeContextMenu(BrowserRef browser, const ContextMenuParams& params, ContextMenuModel& model) = 0;
  // One of the client's own entries was chosen.
  virtual void OnContextMenuCommand(BrowserRef browser, const ContextMenuParams& params, int command_id) = 0;
  // An address of a scheme the engine cannot load; true hands it to the desktop's URL opener.
  virtual bool OnProtocolExecution(BrowserRef browser, const std::string& url) = 0;
  // The main frame's server presented a certificate that is not trusted. The load is cancelled
  // whatever the client does; `error_code` is the engine-style code.
  virtual void OnCertificateError(BrowserRef browser, int error_code, const std::string& request_url,
                                  const CertificateInfo& certificate) = 0;
  // A download of the page's wants a place: the path the save dialog starts from (empty: its
  // own default).
  virtual std::string OnBeforeDownload(BrowserRef browser, const std::string& suggested_name) = 0;
  // A download the user placed has been saved whole at `path`.
  virtual void OnDownloadComplete(BrowserRef browser, const std::string& path) = 0;
  // The browser's view gained or lost the keyboard focus.
  virtual void OnFocusChanged(BrowserRef, bool /*focused*/) {}
  // One of the browser's accelerators was pressed (the page did not see it), as it was given.
  virtual void OnAccelerator(BrowserRef, const std::string& /*accelerator*/) {}
  // The host is to decide (see host_decisions.h); AnswerDecision with the request's id answers.
  virtual void OnDecisionRequested(BrowserRef, const DecisionRequest& /*request*/) {}
  // A download the host decided on: its progress and its end.
  virtual void OnDownloadReport(BrowserRef, const DownloadReport& /*report*/) {}
  // The browser's inspector wants a window of its own, to be made as `settings` say; null refuses
  // it (the inspector closes again).
  virtual std::shared_ptr<DevToolsClient> OnDevToolsWindowRequested(BrowserRef browser,
                                                                    DevToolsWindowSettings* settings) = 0;
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Every operation may be called on any thread; the work happens on the engine's UI thread.
class Browser : public std::enable_shared_from_this<Browser> {
 public:
  // Creates the browser as a child of `parent` (an X window id), filling it. The browser arrives
  // later through the client's OnAfterCreated; a parent that is not a window yields none. With
  // `settings.off_screen`, the browser is off-screen instead, and `parent` is not used.
  static void Create(unsigned long parent, const BrowserSettings& settings, const std::string& url,
                     std::shared_ptr<BrowserClient> client);

  int GetIdentifier() const { return id_; }
  // The X window id of the browser's own window.
  unsigned long GetWindowHandle() const { return xid_.load(); }
  unsigned long GetParentHandle() const { return parent_; }
  std::string GetURL() const;
  // The address of the page the browser last committed to; a load under way does not count.
  std::string GetCommittedURL() const;
  bool CanGoBack() const { return can_go_back_.load(); }
  bool CanGoForward() const { return can_go_forward_.load(); }
  // The window the browser lives in was destroyed (its owner's doing); known without asking X.
  bool IsParentGone() const { return parent_gone_.load(); }

  void LoadURL(const std::string& url);
  void GoBack();
  void GoForward();
  void Reload();
  void ReloadIgnoreCache();
  void StopLoad();
  void ExecuteJavaScript(const std::string& code, const std::string& script_url, int start_line);
  // How a script run for its value ended: its value as JSON ("null" for what JSON cannot hold),
  // the message of the exception it threw, or no page to run in.
  enum class ScriptOutcome { kValue = 0, kException = 1, kNoBrowser = 2 };
  // Runs `code` in the main frame, in the page's world or, when `world` is not empty, in a world of
  // that name apart from the page's script; `done` hears the outcome once, on the UI thread.
  void EvaluateJavaScript(const std::string& code, const std::string& world,
                          std::function<void(ScriptOutcome outcome, std::string text)> done);
  // Not forced: the page's beforeunload may refuse. Forced: closes at once.
  void CloseBrowser(bool force);
  void SetBounds(int x, int y, int width, int height);
  // Takes the whole of the parent window, at the size the parent has when the engine gets to it.
  void FillParent();
  void Show();
  void Hide();
  void SetFocus(bool focus);
  // The host's controls (browser_controls.cc). Zoom: 1.0 as the page was made.
  void SetZoom(double level);
  // Empty: the engine's own.
  void SetUserAgent(const std::string& user_agent);
  void SetMuted(bool muted);
  // Hidden: unmapped, its pages told they are not seen; shown: mapped again, filling the parent.
  void SetVisible(bool visible);
  // Hands the keyboard focus back to the parent window.
  void TakeFocus();
  // The web's same-origin policy for the browser's pages (off unless a host turns it on).
  void SetSameOrigin(bool same_origin);
  // Looks for `text` in the page (options: 1 case-sensitive, 2 backwards, 4 wrap around); the same
  // text again goes on to the next match. `done` hears how many matches there are and which is
  // selected (from 1; 0 none), once, on the UI thread. Empty text ends the find: 0, 0.
  void Find(const std::string& text, uint32_t options, std::function<void(int matches, int current)> done);
  // The page printed as a PDF file at `path` (paper as the page's print style says, else A4);
  // `done` hears whether it was written, or what failed, once, on the UI thread.
  void PrintToPdf(const std::string& path, std::function<void(bool ok, std::string error)> done);
  // Keys the client hears of (OnAccelerator) instead of the page, as GTK writes them ("<Control>s");
  // replaces the earlier ones. Those GTK cannot read are left out.
  void SetAccelerators(const std::vector<std::string>& accelerators);
  // Which decisions the host makes for this browser (a bit per DecisionKind, DecisionBit) and how
  // long each may take it (0: 10 s).
  void SetDecisions(uint32_t kinds, int timeout_ms);
  // The keyboard focus to the page's first (forward) or last focusable element.
  void PlaceFocus(bool forward);
  // A PNG of what the view shows; `done` hears it, or what failed, once, on the UI thread.
  void CapturePng(std::function<void(bool ok, std::string png_or_error)> done);
  // The inspector of this browser's page, in a developer-tools window (brought forward when it is
  // open already); closing it leaves that window on the screen, empty.
  void ShowDevTools();
  void CloseDevTools();
  // To the page's web process.
  void SendProcessMessage(const client::ProcessMessage& message);

  // Off-screen browsers (off_screen.h); on a windowed browser these do nothing.
  bool IsOffScreen() const { return off_screen_; }
  // The size the page is laid out at, in logical pixels.
  void ResizeOffScreen(int width, int height);
  // Pointer input at (x, y) in logical pixels. Buttons: 1 left, 2 middle, 3 right, 8 back, 9
  // forward. Scroll: (dx, dy) in logical pixels; wheel: (dx, dy) in wheel clicks.
  void OffScreenPointer(PointerAction action, int x, int y, int button, int dx, int dy);
  // A key by its evdev code (the X keycode less 8), pressed or released.
  void OffScreenKey(uint32_t evdev_key, bool pressed);
  // From the host's input method, for the field that has the keyboard: finished text (`commit`),
  // or the composition so far with its cursor `cursor` characters in (empty: none any more).
  void OffScreenText(bool commit, const std::string& text, unsigned cursor);
  // Buffer pixels per logical pixel, 1 or 2 (the page's devicePixelRatio).
  void SetOffScreenScale(int scale);
  // At most this many frames a second, up to 1000; 0: no cap but the host's pace.
  void SetOffScreenFrameRate(int frames_per_second);

  // Engine-internal.
  struct Impl;
  Browser(int id, unsigned long parent, std::shared_ptr<BrowserClient> client);
  ~Browser();
  Impl* impl() { return impl_.get(); }
  BrowserClient* client() { return client_.get(); }
  void SetCachedUrl(const std::string& url);
  void SetCommittedUrl(const std::string& url);
  void SetNavigationState(bool can_go_back, bool can_go_forward);
  void SetWindowHandle(unsigned long xid) { xid_.store(xid); }
  void MarkParentGone() { parent_gone_.store(true); }
  void MarkOffScreen() { off_screen_ = true; }

 private:
  const int id_;
  const unsigned long parent_;
  std::shared_ptr<BrowserClient> client_;
  std::unique_ptr<Impl> impl_;
  std::atomic<unsigned long> xid_{0};
  std::atomic<bool> can_go_back_{false};
  std::atomic<bool> can_go_forward_{false};
  std::atomic<bool> parent_gone_{false};
  bool off_screen_ = false;  // set before anyone else sees the browser
  mutable std::mutex url_lock_;
  std::string url_;
  std::string committed_url_;
};

}  // namespace engine
