#include "browser/root_window_win.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "browser/main_context.h"
#include "browser/main_message_loop.h"
#include "engine/engine.h"
#include "platform/x11_window.h"

namespace client {
namespace {

// Host windows are reached through the main thread's own connection (GDK's is the engine's).
platform::XDisplay* Display() { return platform::HostWindowDisplay(); }

// Reports of the engine about a developer-tools window, carried to its root window on the main
// thread. A window whose root window is gone by then is closed again.
class PopupWindowClient : public engine::DevToolsClient {
 public:
  explicit PopupWindowClient(std::weak_ptr<RootWindow> root_window) : root_window_(std::move(root_window)) {}

  void OnDevToolsWindowCreated(unsigned long window) override {
    std::weak_ptr<RootWindow> weak = root_window_;
    RunOnMainThread([weak, window] {
      if (RootWindowRef root = weak.lock()) {
        static_cast<RootWindowWin*>(root.get())->OnPopupWindowCreated(window);
      } else {
        engine::CloseDevToolsWindow(window);
      }
    });
  }

  void OnDevToolsWindowClosed() override {
    std::weak_ptr<RootWindow> weak = root_window_;
    RunOnMainThread([weak] {
      if (RootWindowRef root = weak.lock()) static_cast<RootWindowWin*>(root.get())->OnPopupWindowClosed();
    });
  }

 private:
  const std::weak_ptr<RootWindow> root_window_;
};

// The root windows that watch their host's window, on the main thread.
std::set<RootWindowWin*>& Watchers() {
  static std::set<RootWindowWin*> watchers;
  return watchers;
}

}  // namespace

RootWindowRef RootWindow::Create() {
  // Root windows are always deleted on the main thread, whoever drops the last reference.
  return RootWindowRef(new RootWindowWin(), [](RootWindow* window) {
    MainMessageLoop* loop = MainMessageLoop::Get();
    if (!loop || loop->IsMainThread()) {
      delete window;
    } else {
      loop->PostTask([window] { delete window; });
    }
  });
}

RootWindowWin::RootWindowWin() : hook_(std::make_shared<RenderWidgetHook>()) {}

RootWindowWin::~RootWindowWin() { Watchers().erase(this); }

void RootWindowWin::Init(RootWindow::Delegate* delegate, int connection_id, int window_id, unsigned long host_window,
                         const engine::Rect& rect, const engine::BrowserSettings& settings, const std::string& url,
                         const std::string& query_name, const std::string& cancel_name, const int& dev_mode_enabled) {
  delegate_ = delegate;
  hwnd_ = host_window;
  window_id_ = window_id;
  connection_id_ = connection_id;
  query_function_name_ = query_name;
  cancel_function_name_ = cancel_name;
  dev_mode_enabled_ = dev_mode_enabled;
  start_rect_ = {rect.x, rect.y, rect.x + rect.width, rect.y + rect.height};
  off_screen_ = settings.off_screen != nullptr;
  if (off_screen_) {
    CreateBrowserWindow(url);
    CreateRootWindow(settings);
    return;
  }
  // Watched from here on, so that commands need not ask the server whether the window still
  // exists; the one question asked now covers a window that was gone before the watch began.
  if (hwnd_) {
    watch_serial_ = platform::WatchStructure(Display(), hwnd_);
    host_window_gone_ = !platform::IsWindow(Display(), hwnd_);
    Watchers().insert(this);
  }
  // Nothing to put a browser in: the manager keeps nothing of this one.
  if (!hwnd_ || host_window_gone_) return;
  CreateBrowserWindow(url);
  MainMessageLoop* loop = MainMessageLoop::Get();
  if (loop->IsMainThread()) {
    CreateRootWindow(settings);
  } else {
    loop->PostTask([this, settings] { CreateRootWindow(settings); });
  }
}

std::shared_ptr<engine::DevToolsClient> RootWindowWin::InitAsPopup(RootWindow::Delegate* delegate,
                                                                   engine::DevToolsWindowSettings* settings,
                                                                   std::weak_ptr<RootWindow> self) {
  delegate_ = delegate;
  is_popup_ = true;
  settings->title = "Quilox";
  settings->window_class = "QUILOX";
  if (MainContext* context = MainContext::Get()) settings->background_color = context->BackgroundColor();
  return std::make_shared<PopupWindowClient>(std::move(self));
}

void RootWindowWin::OnPopupWindowCreated(unsigned long window) {
  if (window_destroyed_) {
    engine::CloseDevToolsWindow(window);
    return;
  }
  hwnd_ = window;
}

void RootWindowWin::OnPopupWindowClosed() {
  hwnd_ = 0;
  if (window_destroyed_) return;
  window_destroyed_ = browser_destroyed_ = true;
  if (delegate_) delegate_->OnRootWindowDestroyed(this);
}

void RootWindowWin::CreateBrowserWindow(const std::string& url) {
  browser_window_ = std::make_unique<BrowserWindowStdWin>(this, url, hook_);
  browser_window_->client_handler()->SetReloadUrl(url);
}

void RootWindowWin::CreateRootWindow(const engine::BrowserSettings& settings) {
  if (!browser_window_) return;
  browser_window_->CreateBrowser(hwnd_, settings);
  Show(0);
}

void RootWindowWin::Show(int mode) {
  if (!hwnd_) return;
  if (mode == 1) {
    platform::Iconify(Display(), hwnd_);
  } else if (mode == 2) {
    platform::Maximize(Display(), hwnd_);
  } else {
    platform::Map(Display(), hwnd_);
  }
}

void RootWindowWin::Hide() {
  // The host owns its window's visibility; hiding one we do not own is not ours to do.
}

void RootWindowWin::SetRect(int left, int top, int right, int bottom) {
  Rect rect{left, top, right, bottom};
  if (rect == start_rect_) return;
  start_rect_ = rect;
  SetBounds(left, top, right - left, bottom - top);
}

void RootWindowWin::SetBounds(int x, int y, int width, int height) {
  if (off_screen_) {
    if (engine::BrowserRef browser = GetBrowser()) browser->ResizeOffScreen(width, height);
    return;
  }
  if (hwnd_) platform::MoveResize(Display(), hwnd_, x, y, width, height);
  ResizeBrowserToClient();
}

void RootWindowWin::ResizeBrowserToClient() {
  if (!browser_window_) return;
  browser_window_->Show();
  engine::BrowserRef browser = browser_window_->GetBrowser();
  if (!browser || !browser->GetWindowHandle()) return;
  // The size is read where it is applied, on the engine's thread. With the engine on a thread of
  // its own, a size read here would be applied later, after the browser had already followed a
  // resize the host made in between, and would undo it.
  browser->FillParent();
}

void RootWindowWin::Close(bool force) {
  if (is_popup_) {
    // The window is ours, and its inspector has no page of its own to ask.
    if (hwnd_) engine::CloseDevToolsWindow(hwnd_);
    OnPopupWindowClosed();
    return;
  }
  if (!hwnd_ && !off_screen_) return;
  if (force) {
    window_destroyed_ = true;
    off_screen_ = false;
    hwnd_ = 0;
    if (browser_destroyed_ && delegate_) delegate_->OnRootWindowDestroyed(this);
    return;
  }
  RequestBrowserClose();
}

void RootWindowWin::RequestBrowserClose() {
  if (!browser_window_ || browser_window_->IsClosing()) return;
  if (engine::BrowserRef browser = browser_window_->GetBrowser()) browser->CloseBrowser(false);
}

void RootWindowWin::Detach() {
  // Its host is gone, and with it the only one who could answer the page's beforeunload: an
  // off-screen browser has no window of the host's whose end would end it otherwise.
  if (off_screen_) {
    if (engine::BrowserRef browser = GetBrowser()) browser->CloseBrowser(true);
  }
  window_id_ = 0;
  connection_id_ = 0;
  hwnd_ = 0;
  off_screen_ = false;
}

void RootWindowWin::Abandon() {
  if (is_popup_) {
    if (hwnd_) engine::CloseDevToolsWindow(hwnd_);
    hwnd_ = 0;
    window_destroyed_ = browser_destroyed_ = true;
    return;
  }
  if (browser_window_) {
    engine::BrowserRef browser = browser_window_->GetBrowser();
    browser_window_->ReleaseBrowser(browser);
  }
  browser_window_.reset();
  Close(true);
  window_destroyed_ = browser_destroyed_ = true;
}

int RootWindowWin::IsWindowGone() {
  if (off_screen_) return 0;
  if (!hwnd_) return 1;
  engine::BrowserRef browser = GetBrowser();
  if (host_window_gone_ || (browser && browser->IsParentGone())) return 1;
  // A host that destroyed its window and then sent a command had its destruction done by the
  // server before the command left; the server sends our connection the destruction before it
  // waits again, so it is on our socket by the time the command is read here.
  TakeHostWindowDestructions();
  return host_window_gone_ ? 1 : 0;
}

void RootWindowWin::TakeHostWindowDestructions() {
  platform::TakeDestroyedWindows(Display(), [](platform::XWindow window, unsigned long serial) {
    for (RootWindowWin* root : Watchers()) {
      // An older event belongs to an earlier window that had the same id.
      if (root->hwnd_ == window && serial >= root->watch_serial_) root->host_window_gone_ = true;
    }
  });
}

void RootWindowWin::SetReloadUrl(const std::string& url) {
  reload_url_ = url;
  if (browser_window_ && browser_window_->client_handler()) browser_window_->client_handler()->SetReloadUrl(url);
}

void RootWindowWin::SetDeviceScaleFactor(float factor) {
  if (off_screen_) {
    // Whole buffer pixels a logical one, as the toolkit draws: 1.5 is 2; 0, below and no number are
    // 1, above 2 is 2.
    const float kept = std::isfinite(factor) ? std::clamp(factor, 1.0f, 2.0f) : 1.0f;
    if (engine::BrowserRef browser = GetBrowser()) browser->SetOffScreenScale(static_cast<int>(std::lround(kept)));
    return;
  }
  if (browser_window_) browser_window_->SetDeviceScaleFactor(factor);
}

float RootWindowWin::GetDeviceScaleFactor() {
  if (browser_window_) return browser_window_->GetDeviceScaleFactor();
  static const float screen_factor = platform::ScreenScaleFactor(Display());  // the screen does not change
  return screen_factor;
}

engine::BrowserRef RootWindowWin::GetBrowser() { return browser_window_ ? browser_window_->GetBrowser() : nullptr; }

int RootWindowWin::CurrentBrowserId() {
  engine::BrowserRef browser = GetBrowser();
  return browser ? browser->GetIdentifier() : 0;
}

void RootWindowWin::OnBrowserCreated(engine::BrowserRef browser) {
  unsigned long browser_window = browser->GetWindowHandle();
  hook_->SetBrowserWindow(browser_window);
  // The window to drag is the host's top level: the ancestor just below the root window.
  if (hwnd_) hook_->SetTopLevelWindow(platform::TopLevelAncestor(Display(), hwnd_));
  browser_id_ = browser->GetIdentifier();
  if (delegate_) delegate_->OnBrowserCreated(connection_id_, window_id_, browser);
  if (!off_screen_) ResizeBrowserToClient();
}

void RootWindowWin::OnBrowserWindowDestroyed() {
  browser_window_.reset();
  Close(true);
  browser_destroyed_ = true;
  if (window_destroyed_ && delegate_) delegate_->OnRootWindowDestroyed(this);
}

void RootWindowWin::OnAddressChanged(const std::string& url) {
  hook_->Install();
  if (delegate_) delegate_->OnAddressChanged(connection_id_, window_id_, CurrentBrowserId(), url);
}

void RootWindowWin::OnTitleChanged(const std::string& title) {
  if (delegate_) delegate_->OnTitleChanged(connection_id_, window_id_, CurrentBrowserId(), title);
}

void RootWindowWin::OnFullscreenChanged(bool fullscreen) {
  if (delegate_) delegate_->OnFullscreenChanged(connection_id_, window_id_, CurrentBrowserId(), fullscreen);
}

void RootWindowWin::OnLoadingStateChanged(bool is_loading, bool can_go_back, bool can_go_forward) {
  if (delegate_) {
    delegate_->OnLoadingStateChanged(connection_id_, window_id_, CurrentBrowserId(), is_loading, can_go_back,
                                     can_go_forward);
  }
}

void RootWindowWin::OnLoadEvent(const std::string& url, const int& load_phase, const int& error_code) {
  if (delegate_) delegate_->OnLoadEvent(connection_id_, window_id_, CurrentBrowserId(), url, load_phase, error_code);
}

void RootWindowWin::GetQueryFunctionNames(std::string& query_name, std::string& cancel_name) {
  if (!query_function_name_.empty()) query_name = query_function_name_;
  if (!cancel_function_name_.empty()) cancel_name = cancel_function_name_;
}

}  // namespace client
