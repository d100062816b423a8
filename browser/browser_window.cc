/*
 * Sits between a browser's client handler and the root window. Page calls, focus, keys, decisions,
 * downloads and messages go to the root window manager, tagged with the connection and window ids
 * the delegate gives at that moment; the browser's creation and end go to the delegate itself. The
 * browser arrives some time after CreateBrowser, through OnBrowserCreated, and is let go in
 * ReleaseBrowser, so the window operations do nothing outside that span.
 */
#include "browser/browser_window.h"

#include "browser/main_context.h"
#include "browser/root_window_manager.h"

namespace client {
namespace {

// Null when there is no main context; callers then drop the report.
RootWindowManager* Manager() {
  MainContext* context = MainContext::Get();
  return context ? context->GetRootWindowManager() : nullptr;
}

}  // namespace

// The handler is shared and can outlive this object, so its pointer back here must be cleared.
// After ReleaseBrowser there is no handler left and nothing to do.
BrowserWindow::~BrowserWindow() {
  if (client_handler_) client_handler_->DetachDelegate();
}

void BrowserWindow::OnBrowserCreated(engine::BrowserRef browser) {
  // Stored before the delegate is told, so that GetBrowser already works inside its callback.
  browser_ = browser;
  delegate_->OnBrowserCreated(browser);
}

void BrowserWindow::OnBrowserClosing(engine::BrowserRef) { is_closing_ = true; }

void BrowserWindow::OnBrowserClosed(engine::BrowserRef browser) {
  // Must come before the delegate is told, because the members it clears may be gone afterwards.
  ReleaseBrowser(browser);
  // The delegate normally deletes this object here; nothing may touch it afterwards.
  delegate_->OnBrowserWindowDestroyed();
}

void BrowserWindow::ReleaseBrowser(engine::BrowserRef) {
  browser_.reset();
  if (client_handler_) {
    client_handler_->DetachDelegate();
    client_handler_.reset();
  }
}

bool BrowserWindow::OnPageCall(engine::BrowserRef, int, const std::string& a0, const std::string& a1,
                               const std::string& a2, const std::string& a3) {
  int window_id = delegate_->GetWindowId();
  int connection_id = delegate_->GetConnectionId();
  if (RootWindowManager* manager = Manager()) {
    manager->HandlePageCall(connection_id, window_id, a0, a1, a2, a3);
  }
  // The call counts as handled even when no manager was there to take it.
  return true;
}

void BrowserWindow::OnFocusChanged(bool focused) {
  if (RootWindowManager* manager = Manager()) {
    manager->HandleFocusChanged(delegate_->GetConnectionId(), delegate_->GetWindowId(), focused);
  }
}

void BrowserWindow::OnAccelerator(const std::string& accelerator) {
  if (RootWindowManager* manager = Manager()) {
    manager->HandleAccelerator(delegate_->GetConnectionId(), delegate_->GetWindowId(), accelerator);
  }
}

void BrowserWindow::OnDecisionRequested(const engine::DecisionRequest& request) {
  if (RootWindowManager* manager = Manager()) {
    manager->HandleDecisionRequest(delegate_->GetConnectionId(), delegate_->GetWindowId(), request);
  }
}

void BrowserWindow::OnDownloadReport(const engine::DownloadReport& report) {
  if (RootWindowManager* manager = Manager()) {
    manager->HandleDownloadReport(delegate_->GetConnectionId(), delegate_->GetWindowId(), report);
  }
}

void BrowserWindow::OnFocusLeaving(bool forward) {
  if (RootWindowManager* manager = Manager()) {
    manager->HandleFocusLeaving(delegate_->GetConnectionId(), delegate_->GetWindowId(), forward);
  }
}

void BrowserWindow::OnTrellMessage(int request_id, bool main_frame, const std::string& frame_url,
                                   const std::string& text) {
  if (RootWindowManager* manager = Manager()) {
    manager->HandlePageMessage(delegate_->GetConnectionId(), delegate_->GetWindowId(),
                               static_cast<uint32_t>(request_id), main_frame, frame_url, text);
  }
}

BrowserWindowStdWin::BrowserWindowStdWin(Delegate* delegate, const std::string& startup_url,
                                         std::shared_ptr<RenderWidgetHook> hook)
    : BrowserWindow(delegate) {
  // The handler asks its delegate for the developer-mode flag and the query function names while
  // it is being constructed. Those questions pass through this object to the root window, which
  // must therefore be able to answer them already.
  client_handler_ = std::make_shared<ClientHandlerStd>(this, startup_url);
  client_handler_->SetRenderWidgetHook(std::move(hook));
}

void BrowserWindowStdWin::CreateBrowser(unsigned long parent, const engine::BrowserSettings& settings) {
  // Nothing is stored in browser_ here; it is set when the handler reports the creation. The
  // handler is used unchecked, so this must not be called after ReleaseBrowser.
  engine::Browser::Create(parent, settings, client_handler_->GetStartupUrl(), client_handler_);
}

void BrowserWindowStdWin::Show() {
  if (browser_) browser_->Show();
}

void BrowserWindowStdWin::Hide() {
  if (browser_) browser_->Hide();
}

void BrowserWindowStdWin::SetBounds(int x, int y, int width, int height) {
  if (browser_) browser_->SetBounds(x, y, width, height);
}

void BrowserWindowStdWin::SetFocus(bool focus) {
  if (browser_) browser_->SetFocus(focus);
}

// 0 stands for no window: the browser is not created yet or already released.
unsigned long BrowserWindowStdWin::GetWindowHandle() const { return browser_ ? browser_->GetWindowHandle() : 0; }

}  // namespace client
