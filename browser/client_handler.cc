#include "browser/client_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "browser/main_context.h"
#include "common/logging.h"
#include "common/page_messages.h"
#include "common/string_util.h"

#include <cstdlib>
#include "browser/browser_ui_rules.h"
#include "browser/certificate_table.h"
#include "browser/main_message_loop.h"
#include "browser/page_message_flow.h"
#include "browser/prompt_handler.h"
#include "browser/render_widget_hook.h"
#include "browser/root_window_manager.h"
#include "browser/test_runner.h"
#include "common/request_rewrite.h"
#include "engine/engine.h"
#include "engine/load_error.h"

namespace client {
namespace {

bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

std::string ConsoleLogPathOrEmpty() {
  MainContext* context = MainContext::Get();
  return context ? context->ConsoleLogPath() : std::string();
}

// The router's view of an engine browser.
class EngineRouterBrowser : public RouterBrowser {
 public:
  explicit EngineRouterBrowser(engine::BrowserRef browser) : browser_(std::move(browser)) {}
  int GetIdentifier() const override { return browser_->GetIdentifier(); }
  void SendProcessMessage(const ProcessMessage& message) override { browser_->SendProcessMessage(message); }

 private:
  engine::BrowserRef browser_;
};

RouterBrowserRef ForRouter(const engine::BrowserRef& browser) { return std::make_shared<EngineRouterBrowser>(browser); }

// At most this many reloads after crashes, per browser, within the window below.
constexpr size_t kMaxCrashReloads = 3;
constexpr auto kCrashReloadWindow = std::chrono::minutes(1);

// The address to load after the page last committed at `current_url` (empty: none yet) lost its
// web process, or empty for none. A load that had not got as far as committing is made again.
std::string CrashReloadTarget(const std::string& startup_url, const std::string& reload_url,
                              const std::string& current_url) {
  if (startup_url.empty() || startup_url == "chrome://crash") return "";
  std::string target = ToLowerAscii(reload_url.empty() ? startup_url : reload_url);
  // The page that just crashed is the one that would be reloaded.
  if (StartsWith(ToLowerAscii(current_url), target)) return "";
  return target;
}

void CreateQueryHandlers(std::vector<std::unique_ptr<CefMessageRouterBrowserSide::Handler>>* handlers) {
  handlers->push_back(std::make_unique<cus_runner::PromptHandler>());
}

}  // namespace

ClientHandler::ClientHandler(Delegate* delegate, const std::string& startup_url)
    : startup_url_(startup_url),
      reload_url_(startup_url),
      console_log_file_(ConsoleLogPathOrEmpty()),
      delegate_(delegate),
      dev_mode_enabled_(delegate ? delegate->IsDevModeEnabled() : 1) {
  // Read here, on the main thread, where the delegate lives; the router is made on the engine's
  // thread, which must never reach into the delegate.
  if (delegate) delegate->GetQueryFunctionNames(router_config_.js_query_function, router_config_.js_cancel_function);
}

ClientHandler::~ClientHandler() = default;

void ClientHandler::SetReloadUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(reload_url_lock_);
  reload_url_ = url;
}

std::string ClientHandler::GetReloadUrl() const {
  std::lock_guard<std::mutex> lock(reload_url_lock_);
  return reload_url_;
}

void ClientHandler::DetachDelegate() {
  MainMessageLoop* loop = MainMessageLoop::Get();
  if (loop && !loop->IsMainThread()) {
    auto self = shared_from_this();
    loop->PostTask([self] { self->DetachDelegate(); });
    return;
  }
  delegate_.store(nullptr);
}

void ClientHandler::Report(std::function<void(Delegate*)> report) {
  MainMessageLoop* loop = MainMessageLoop::Get();
  if (!loop) return;
  if (loop->IsMainThread()) {
    if (Delegate* delegate = delegate_.load()) report(delegate);
    return;
  }
  auto self = shared_from_this();
  loop->PostTask([self, report = std::move(report)] { self->Report(report); });
}

void ClientHandler::OnAfterCreated(engine::BrowserRef browser) {
  ++browser_count_;
  if (!message_router_) {
    message_router_ =
        CefMessageRouterBrowserSide::Create(router_config_, {engine::CurrentlyOnUIThread, engine::PostUITask});
    if (message_router_) {
      CreateQueryHandlers(&query_handlers_);
      for (const auto& handler : query_handlers_) message_router_->AddHandler(handler.get(), false);
    }
  }
  Report([browser](Delegate* d) { d->OnBrowserCreated(browser); });
}

bool ClientHandler::DoClose(engine::BrowserRef browser) {
  Report([browser](Delegate* d) { d->OnBrowserClosing(browser); });
  return false;
}

void ClientHandler::OnBeforeClose(engine::BrowserRef browser) {
  --browser_count_;
  crash_reloads_.erase(browser->GetIdentifier());
  if (message_router_) message_router_->OnBeforeClose(ForRouter(browser));
  if (browser_count_ == 0 && message_router_) {
    for (const auto& handler : query_handlers_) message_router_->RemoveHandler(handler.get());
    query_handlers_.clear();
    message_router_.reset();
  }
  Report([browser](Delegate* d) { d->OnBrowserClosed(browser); });
}

void ClientHandler::OnAddressChange(engine::BrowserRef, const std::string& url) {
  Report([url](Delegate* d) { d->OnAddressChanged(url); });
}

void ClientHandler::OnTitleChange(engine::BrowserRef, const std::string& title) {
  Report([title](Delegate* d) { d->OnTitleChanged(title); });
}

void ClientHandler::OnLoadingStateChange(engine::BrowserRef, bool is_loading, bool can_go_back, bool can_go_forward) {
  Report([=](Delegate* d) { d->OnLoadingStateChanged(is_loading, can_go_back, can_go_forward); });
}

void ClientHandler::OnLoadStart(engine::BrowserRef, const std::string& url) {
  Report([url](Delegate* d) { d->OnLoadEvent(url, 0, 0); });
}

void ClientHandler::OnLoadEnd(engine::BrowserRef, const std::string& url) {
  Report([url](Delegate* d) { d->OnLoadEvent(url, 1, 0); });
}

void ClientHandler::OnLoadError(engine::BrowserRef browser, bool main_frame, int error_code, const std::string& error_text,
                                const std::string& failed_url) {
  if (error_code == engine::kErrorAborted) return;  // downloads and cancelled loads
  Report([failed_url, error_code](Delegate* d) { d->OnLoadEvent(failed_url, 1, error_code); });
  // An external protocol the system opens: no error page.
  if (error_code == engine::kErrorUnknownUrlScheme &&
      (StartsWith(browser->GetURL(), "spotify:") || StartsWith(failed_url, "spotify:"))) {
    return;
  }
  std::string page =
      cus_runner::MakeDataUri(ErrorPage(failed_url, error_code, cus_runner::EscapeHtml(error_text)), "text/html");
  if (main_frame) {
    browser->LoadURL(page);
    return;
  }
  // A sub-frame has no handle here: the page's frames that asked for the address show it.
  browser->ExecuteJavaScript("Array.prototype.forEach.call(document.querySelectorAll('iframe,frame'), function(f) {"
                             " if (f.src === " + JavaScriptString(failed_url) + ") f.src = " + JavaScriptString(page) +
                             "; });",
                             browser->GetURL(), 1);
}

std::string ClientHandler::ErrorPage(const std::string& failed_url, int error_code, const std::string& extra_html) {
  std::string url = cus_runner::EscapeHtml(failed_url);
  std::string page =
      "<html><head><title>Page failed to load</title></head><body bgcolor=\"white\"><h3>Page failed to load.</h3>"
      "URL: <a href=\"" +
      url + "\">" + url + "</a><br/>Error: " + cus_runner::ErrorCodeName(error_code) + " (" +
      std::to_string(error_code) + ")";
  if (!extra_html.empty()) page += "<br/>" + extra_html;
  return page + "</body></html>";
}

bool ClientHandler::OnBeforePopup(engine::BrowserRef browser, const std::string& target_url) {
  int browser_id = browser->GetIdentifier();
  // The window's identity and the manager live on the main thread; the request is carried there.
  Report([target_url, browser_id](Delegate* d) {
    MainContext* context = MainContext::Get();
    RootWindowManager* manager = context ? context->GetRootWindowManager() : nullptr;
    if (manager) manager->RequestPopup(d->GetConnectionId(), target_url, d->GetWindowId(), browser_id);
  });
  return true;
}

namespace {

// Pages write here as much as they like, so the log is bounded: past this it moves to ".1".
constexpr off_t kConsoleLogLimit = 16 << 20;

// Never through a link or into anything but a plain file (a link planted at the path would have
// pages append to any file of the user's, a FIFO would block the loop), readable by the user alone.
int OpenConsoleLog(const std::string& path, size_t adding) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = open(path.c_str(), kFlags, 0600);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return -1;
    }
    if (st.st_size == 0 || st.st_size + static_cast<off_t>(adding) <= kConsoleLogLimit || attempt == 1) {
      if ((st.st_mode & 0777) != 0600) fchmod(fd, 0600);
      return fd;
    }
    close(fd);
    rename(path.c_str(), (path + ".1").c_str());
  }
  return -1;
}

}  // namespace

bool ClientHandler::OnConsoleMessage(engine::BrowserRef, const std::string& message, const std::string& source,
                                     int line) {
  if (console_log_file_.empty()) return false;
  // One block, one write: concurrent writers never interleave inside a block.
  std::string block = "Message: " + message + "\r\nSource: " + source + "\r\nLine: " + std::to_string(line) +
                      "\r\n-----------------------\r\n";
  int fd = OpenConsoleLog(console_log_file_, block.size());
  if (fd < 0) return false;
  ssize_t ignored = write(fd, block.data(), block.size());
  (void)ignored;
  close(fd);
  return false;
}

bool ClientHandler::OnProcessMessageReceived(engine::BrowserRef browser, const ProcessMessage& message) {
  // A diagnostic for host developers: every message a page sends, with its typed arguments.
  static const bool trace = [] {
    const char* value = std::getenv("TRELL_TRACE_PAGE_MESSAGES");
    return value && std::string(value) == "1";
  }();
  if (trace) {
    TRELL_LOG(Info) << "page message " << message.name << " " << DescribeList(message.args) << " from browser "
                    << browser->GetIdentifier();
  }
  if (message.name == PageLayout(PageMessageKind::kHostBridgeCall).name) {
    // The page's first four arguments, where they are text.
    PageMessageReader call(PageMessageKind::kHostBridgeCall, message.args);
    Report([browser, a0 = call.GetString(PageField::kArg0), a1 = call.GetString(PageField::kArg1),
            a2 = call.GetString(PageField::kArg2), a3 = call.GetString(PageField::kArg3)](Delegate* d) {
      d->OnPageCall(browser, 0, a0, a1, a2, a3);
    });
    return true;
  } else if (message.name == PageLayout(PageMessageKind::kTrellMessage).name) {
    PageMessageReader sent(PageMessageKind::kTrellMessage, message.args);
    std::string text = sent.GetString(PageField::kText);
    // Handled once the report has run or been dropped, whichever thread lets go of it last.
    auto crossing = std::make_shared<PageMessageFlow::Crossing>(text.size());
    Report([request_id = sent.GetInt(PageField::kRequestId), main_frame = sent.GetBool(PageField::kMainFrame),
            frame_url = sent.GetString(PageField::kFrameUrl), text = std::move(text), crossing](Delegate* d) {
      d->OnTrellMessage(request_id, main_frame, frame_url, text);
    });
    return true;
  } else if (message_router_ && message_router_->OnProcessMessageReceived(ForRouter(browser), message)) {
    return true;
  }
  if (message.name == PageLayout(PageMessageKind::kFocusLeaving).name) {
    // Hosts that did not ask keep the engine's way: the focus stays in the view.
    if (!engine::HostDecides(browser.get(), engine::DecisionKind::kTabOut)) return true;
    // The host's turn, as a toolkit window passes the focus on among its widgets.
    bool forward = PageMessageReader(PageMessageKind::kFocusLeaving, message.args).GetBool(PageField::kForward);
    browser->TakeFocus();
    Report([forward](Delegate* d) { d->OnFocusLeaving(forward); });
    return true;
  }
  return message.name == PageLayout(PageMessageKind::kFocusedNodeChanged).name;
}

void ClientHandler::OnFocusChanged(engine::BrowserRef, bool focused) {
  Report([focused](Delegate* d) { d->OnFocusChanged(focused); });
}

void ClientHandler::OnAccelerator(engine::BrowserRef, const std::string& accelerator) {
  Report([accelerator](Delegate* d) { d->OnAccelerator(accelerator); });
}

void ClientHandler::OnDecisionRequested(engine::BrowserRef, const engine::DecisionRequest& request) {
  Report([request](Delegate* d) { d->OnDecisionRequested(request); });
}

void ClientHandler::OnDownloadReport(engine::BrowserRef, const engine::DownloadReport& report) {
  Report([report](Delegate* d) { d->OnDownloadReport(report); });
}

void ClientHandler::OnBeforeBrowse(engine::BrowserRef browser, bool is_main_frame) {
  if (message_router_) message_router_->OnBeforeBrowse(ForRouter(browser), is_main_frame);
}

void ClientHandler::OnRenderProcessTerminated(engine::BrowserRef browser, engine::TerminationStatus status) {
  int dropped = 0;
  if (message_router_) {
    // Their pages died with the process; answers must not reach whatever page comes next.
    dropped = message_router_->GetPendingCount(ForRouter(browser), nullptr);
    message_router_->OnRenderProcessTerminated(ForRouter(browser));
    dropped -= message_router_->GetPendingCount(ForRouter(browser), nullptr);
  }
  const int id = browser->GetIdentifier();
  // What crashed is the page last committed to: a load of the host's still under way did not get
  // that far, and is made again.
  std::string target = CrashReloadTarget(startup_url_, GetReloadUrl(), browser->GetCommittedURL());
  std::string outcome = "not reloaded";
  if (!target.empty()) {
    auto now = std::chrono::steady_clock::now();
    auto& reloads = crash_reloads_[id];
    while (!reloads.empty() && now - reloads.front() >= kCrashReloadWindow) reloads.pop_front();
    if (reloads.size() >= kMaxCrashReloads) {
      outcome = "not reloaded: " + std::to_string(kMaxCrashReloads) + " reloads within a minute";
    } else {
      reloads.push_back(now);
      outcome = "reloading " + target;
      browser->LoadURL(target);
    }
  }
  TRELL_LOG(Info) << "the web process of browser " << id << " ended ("
                  << (status == engine::TerminationStatus::kOutOfMemory ? "out of memory" : "crashed") << "); "
                  << dropped << " pending queries dropped; " << outcome;
}

bool ClientHandler::OnPreKeyEvent(engine::BrowserRef, const engine::KeyEvent& event) {
  return SwallowKey(delegate_.load() != nullptr, dev_mode_enabled_, event);
}

void ClientHandler::OnBeforeContextMenu(engine::BrowserRef, const engine::ContextMenuParams& params,
                                        engine::ContextMenuModel& model) {
  BuildContextMenu(delegate_.load() != nullptr, dev_mode_enabled_, params, model);
}

void ClientHandler::OnContextMenuCommand(engine::BrowserRef browser, const engine::ContextMenuParams&,
                                         int command_id) {
  switch (command_id) {
    case kShowDevToolsCommand:
    // WebKit inspects a node only through its own "Inspect Element" entry, which the menu carries;
    // this command, should it come, opens the inspector.
    case kInspectElementCommand:
      browser->ShowDevTools();
      break;
    case kCloseDevToolsCommand:
      browser->CloseDevTools();
      break;
    default:
      break;
  }
}

bool ClientHandler::OnProtocolExecution(engine::BrowserRef, const std::string& url) {
  // The desktop's opener reads its argument as it likes: only a plain spotify: address goes.
  constexpr std::string_view kScheme = "spotify:";
  if (!StartsWith(url, std::string(kScheme)) || url.size() == kScheme.size()) return false;
  for (char c : url.substr(kScheme.size())) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view(":_-./").find(c) == std::string_view::npos) return false;
  }
  return true;
}

void ClientHandler::OnCertificateError(engine::BrowserRef browser, int error_code, const std::string& request_url,
                                       const engine::CertificateInfo& certificate) {
  // The host hears of the failed load as of any other; the page explains it, with no way on.
  Report([request_url, error_code](Delegate* d) { d->OnLoadEvent(request_url, 1, error_code); });
  std::string page = ErrorPage(request_url, error_code, CertificateTable(certificate));
  browser->LoadURL(cus_runner::MakeDataUri(page, "text/html"));
}

std::string ClientHandler::OnBeforeDownload(engine::BrowserRef, const std::string& suggested_name) {
  MainContext* context = MainContext::Get();
  return context ? context->DownloadDirectory(suggested_name) : std::string();
}

void ClientHandler::OnDownloadComplete(engine::BrowserRef browser, const std::string& path) {
  cus_runner::ShowAlert(browser, "File \"" + path + "\" downloaded successfully.");
}

std::shared_ptr<engine::DevToolsClient> ClientHandler::OnDevToolsWindowRequested(
    engine::BrowserRef, engine::DevToolsWindowSettings* settings) {
  MainContext* context = MainContext::Get();
  RootWindowManager* manager = context ? context->GetRootWindowManager() : nullptr;
  return manager ? manager->CreateRootWindowAsPopup(settings) : nullptr;
}

bool ClientHandler::OnMousePress(engine::BrowserRef, int button, int x_root, int y_root) {
  return hook_ && hook_->OnMousePress(button, x_root, y_root);
}

}  // namespace client
