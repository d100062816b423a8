/*
 * Joins the hosts at the other end of the transport to the browser windows. A host's frame arrives
 * in OnHostCommand, which decodes it and calls the root window manager or the off-screen frame
 * store; news from the windows comes back through the Notify methods, which build a frame and send
 * it through IPCSrvContext, either directly or by way of the answer outbox. Initialize brings up
 * the engine and the window manager before it opens the transport, and Shutdown stops the
 * transport before it takes them down. State kept per connection is dropped when that connection
 * ends.
 */
#include "browser/main_context_impl.h"

#include <algorithm>
#include <cstdlib>

#include "browser/main_message_loop.h"
#include "common/logging.h"
#include "common/string_util.h"
#include "engine/css_color.h"
#include "platform/paths.h"
#include "zkcipc/host_frame.h"

// Checked at compile time, so a name the frame protocol does not accept stops the build instead of
// failing later in StartW.
static_assert(hostframe::IsPipeName(client::MainContextImpl::kPipeName));

namespace client {

using hostframe::Field;
using hostframe::FrameReader;
using hostframe::FrameWriter;

// The factory is only stored here. It runs in Initialize, once the engine is up, so no window
// manager exists between construction and that call.
MainContextImpl::MainContextImpl(const CommandLine& command_line, bool terminate_when_all_windows_closed,
                                 RootWindowManagerFactory root_window_manager_factory)
    : command_line_(command_line),
      terminate_when_all_windows_closed_(terminate_when_all_windows_closed),
      root_window_manager_factory_(std::move(root_window_manager_factory)) {
  if (command_line_.HasSwitch("background-color")) {
    uint32_t color;
    // `color` is read only when the parse succeeds. A value that is no CSS colour leaves
    // background_color_ at its default.
    if (engine::ParseCssColor(command_line_.GetSwitchValue("background-color"), &color)) background_color_ = color;
  }
}

MainContextImpl::~MainContextImpl() {
  // The transport outlives us; it must not call into a destroyed context.
  IPCSrvContext* routine = IPCSrvContext::GetInstance();
  // Clears the delegate only when it is this object, so a delegate set by someone else keeps
  // receiving events.
  if (routine->delegate() == this) routine->set_delegate(nullptr);
  // The factory was given `this`, so the manager is destroyed here in the body, while the other
  // members it may reach through us still exist.
  root_window_manager_.reset();
}

std::string MainContextImpl::WorkingDirectory() { return platform::WorkingDirectory(); }

// No separator is added, so the working directory has to end in one for this to name a file inside
// it.
std::string MainContextImpl::ConsoleLogPath() { return WorkingDirectory() + "console.log"; }

// Returns an empty string when there is no documents directory. Without a slash in the name,
// find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole name; "a/../b.txt"
// becomes "b.txt".
std::string MainContextImpl::DownloadDirectory(const std::string& file_name) {
  std::string dir = platform::DocumentsDirectory();
  if (dir.empty()) return {};
  // A page suggests the name; only its last component may choose where the file lands.
  std::string base = file_name.substr(file_name.find_last_of('/') + 1);
  // These two would name a directory rather than a file. With the base cleared, the result is the
  // documents directory with a trailing slash, the same as for a name that ends in a slash.
  if (base == "." || base == "..") base.clear();
  return dir + "/" + base;
}

void MainContextImpl::FillEngineSettings(engine::Settings* settings) {
  settings->multi_threaded_message_loop = command_line_.HasSwitch("multi-threaded-message-loop") ? 1 : 0;
  settings->cache_path = command_line_.GetSwitchValue("cache-path");
  if (command_line_.HasSwitch("off-screen-rendering-enabled")) settings->windowless_rendering_enabled = 1;
  // The frames' hosts unmap the pools that went.
  settings->off_screen_pool_gone = [](uint64_t pool) {
    // The frame store belongs to the main thread, so the news is posted there. The context is
    // looked up when the task runs rather than captured as `this`, because it may have been
    // destroyed in the meantime; Get then returns null and the news is dropped.
    RunOnMainThread([pool] {
      if (auto* context = static_cast<MainContextImpl*>(MainContext::Get())) context->off_screen_frames_.OnPoolGone(pool);
    });
  };
  settings->background_color = background_color_;
  settings->fake_media_devices = command_line_.HasSwitch("use-fake-device-for-media-stream") ? 1 : 0;
}

void MainContextImpl::FillBrowserSettings(engine::BrowserSettings* settings) {
  // Without the switch the caller's frame rate stays as it was. With it, "30fps" gives 30.
  if (!command_line_.HasSwitch("off-screen-frame-rate")) return;
  // Leading digits, as the C library reads them; none gives 0.
  settings->windowless_frame_rate =
      static_cast<int>(std::strtol(command_line_.GetSwitchValue("off-screen-frame-rate").c_str(), nullptr, 10));
}

// Returns false when the engine fails to start or the transport cannot listen. In the second case
// the engine and the window manager are already up, and initialized_ is already true.
bool MainContextImpl::Initialize(const engine::Settings& settings, engine::App* application) {
  if (!engine::Initialize(settings, application)) return false;

  // Everything a host can reach exists before the socket does, so that no host can connect into
  // a half-initialised program and miss its greeting.
  root_window_manager_.reset();
  if (root_window_manager_factory_) {
    root_window_manager_ = root_window_manager_factory_(terminate_when_all_windows_closed_, this);
  }
  // Has to be set before StartW below: OnConnectionStateChanged greets a new host only when this
  // is true, and a host may connect as soon as the socket listens.
  initialized_ = true;

  IPCSrvContext* routine = IPCSrvContext::GetInstance();
  // Covers a first start and a restart. With no server yet, one is created and told to use this
  // thread's loop before it starts. A server that exists but has stopped is reused, and the
  // delegate is set again because IPCSrvContext::Stop forgets it. A running server keeps the
  // delegate it has.
  if (!routine->server()) {
    routine->set_server(CreateNamedPipeServer());
    // Served on the main loop: a host's frames reach the main thread without a hand-off.
    if (routine->server()) routine->server()->UseCallerLoop();
    routine->set_delegate(this);
  } else if (!routine->server()->IsRunning()) {
    routine->set_delegate(this);
  }
  // A program no host can reach would wait for its first window forever.
  if (!routine->server() || !routine->server()->StartW(kPipeName, routine, 100)) {
    TRELL_LOG(Error) << "the host link cannot listen (set ZKCIPC_TRACE=1 for why); hosts could never connect";
    return false;
  }
  // Comes after StartW because the transport must already have been started on this thread's loop
  // before the main loop can take over serving it.
  routine->ServeOnMainLoop();
  engine::PrepareWebProcess();
  return true;
}

// The transport goes first, so that no host command or connection event arrives while the parts
// that would handle it are being taken apart.
void MainContextImpl::Shutdown() {
  IPCSrvContext::GetInstance()->Stop();
  // Its connections reach the main loop, which ends after this.
  off_screen_frames_.Stop();
  // The windows go while the engine is still running; engine::Shutdown must come after them.
  root_window_manager_.reset();
  engine::Shutdown();
  shutdown_ = true;
}

// Changes per-connection state without a lock, which relies on the transport being served on the
// main loop, as Initialize arranges with UseCallerLoop and ServeOnMainLoop.
void MainContextImpl::OnConnectionStateChanged(uint32_t connection_id, const int& connected) {
  if (!connected) {
    // Everything held under this id is dropped: partly received texts, off-screen frames and the
    // record of a stalled host. Should a later connection carry the same id, it starts with none
    // of it.
    host_pieces_.ForgetConnection(connection_id);
    off_screen_frames_.ForgetHost(connection_id);
    dropping_.erase(connection_id);
    // The manager is null before Initialize creates it and after Shutdown, and when no factory was
    // given, so a disconnect at those times ends here.
    if (root_window_manager_) root_window_manager_->OnConnectionClosed(static_cast<int>(connection_id), false);
    return;
  }
  if (initialized_) NotifyHostConnected(connection_id);
}

// Decodes one frame and passes it on. The result is 0 for a frame that was not handled: no window
// manager, an unknown type, or a refusal by the callee. Cases whose callee reports nothing return
// 1. The connection comes from the frame itself, so a command acts for the host that sent it.
int MainContextImpl::OnHostCommand(const std::vector<uint8_t>& bytes) {
  RootWindowManager* manager = root_window_manager_.get();
  if (!manager) return 0;
  FrameReader frame(bytes);
  int connection = static_cast<int>(frame.connection_id());
  int window = frame.GetI32(Field::kWindowId);
  switch (frame.type()) {
    case hostframe::kCreateBrowser: {
      RootWindowManager::Rect rect{frame.GetI32(Field::kLeft), frame.GetI32(Field::kTop),
                                   frame.GetI32(Field::kRight), frame.GetI32(Field::kBottom)};
      // The field is a lock and the parameter a permission, so the sense is turned round: 0 gives
      // 1, and any other value gives 0.
      int dev_mode_enabled = frame.GetU32(Field::kDeveloperLock) == 0 ? 1 : 0;
      return manager->CreateRootWindow(connection, window, frame.GetU32(Field::kParentWindow), rect,
                                       frame.GetText(Field::kUrl), frame.GetText(Field::kQueryFunction),
                                       frame.GetText(Field::kCancelFunction), dev_mode_enabled);
    }
    case hostframe::kCloseBrowser:
      return manager->CloseRootWindow(connection, window);
    case hostframe::kLoadUrl:
      return manager->LoadUrl(connection, window, frame.GetText(Field::kUrl));
    case hostframe::kEvaluateScript:
      manager->EvaluateScript(connection, window, frame.GetU32(Field::kRequestId), frame.GetText(Field::kWorld),
                              frame.GetText(Field::kScript));
      return true;
    case hostframe::kPostMessage:
    case hostframe::kAnswerPageRequest: {
      std::string text;
      // A long text may come in several frames. Until Add returns true the frame counts as handled
      // and nothing is delivered. The request id and status used below are therefore those of the
      // frame that completed the text.
      if (!host_pieces_.Add(frame, &text)) return 1;
      if (frame.type() == hostframe::kPostMessage) {
        manager->PostMessageToPage(connection, window, text);
      } else {
        manager->AnswerPageRequest(connection, window, frame.GetU32(Field::kRequestId), frame.GetU32(Field::kStatus) != 0,
                                   text);
      }
      return 1;
    }
    case hostframe::kSetZoom:
    case hostframe::kSetUserAgent:
    case hostframe::kSetMuted:
    case hostframe::kSetVisible:
    case hostframe::kSetFocus:
    case hostframe::kSetSameOrigin:
    case hostframe::kSetAccelerators:
    case hostframe::kSetDecisions:
    case hostframe::kPlaceFocus:
      // The fields differ from one type to the next, so the whole frame goes to the manager, which
      // tells the types apart itself.
      return manager->ApplyControl(connection, frame);
    case hostframe::kAnswerDecision:
      manager->AnswerDecision(connection, frame);
      return 1;
    case hostframe::kCreateOffScreenBrowser:
    case hostframe::kOffScreenPointer:
    case hostframe::kOffScreenKey:
    case hostframe::kOffScreenText:
    case hostframe::kResizeOffScreen:
    case hostframe::kSetOffScreenScale:
    case hostframe::kSetOffScreenFrameRate:
      return manager->OffScreen(connection, frame);
    case hostframe::kReleaseFrame:
      // Goes to the frame store, not the window manager, because the store is what holds the
      // frames sent to this host. The buffer is identified by a 64-bit value and must not be
      // narrowed.
      return off_screen_frames_.Release(static_cast<uint32_t>(connection), window,
                                        static_cast<uint64_t>(frame.Get(Field::kBuffer)));
    case hostframe::kRegisterAnsweringScheme:
      // The one registration that can be refused. The refusal is logged and returned as 0;
      // kRegisterScheme below always answers 1.
      if (!manager->RegisterAnsweringScheme(connection, frame.GetText(Field::kSchemeName), frame.GetText(Field::kDomain))) {
        TRELL_LOG(Warning) << "host " << connection << " cannot answer the scheme '" << frame.GetText(Field::kSchemeName)
                           << "' itself (the engine loads it, or it is no scheme name)";
        return 0;
      }
      return 1;
    case hostframe::kResourceResponseHead:
    case hostframe::kResourceResponseData:
    case hostframe::kResourceFail:
      manager->AnswerResource(connection, frame);
      return 1;
    case hostframe::kPrintToPdf:
      manager->PrintToPdf(connection, window, frame.GetU32(Field::kRequestId), frame.GetText(Field::kPath));
      return 1;
    case hostframe::kFindInPage:
      manager->FindInPage(connection, window, frame.GetU32(Field::kRequestId), frame.GetU32(Field::kFindOptions),
                          frame.GetText(Field::kText));
      return 1;
    case hostframe::kCapture:
      manager->Capture(connection, window, frame.GetU32(Field::kRequestId), frame.GetText(Field::kPath));
      return 1;
    case hostframe::kSetMessageOrigins:
      manager->SetMessageOrigins(connection, window, frame.GetU32(Field::kOriginRule), frame.GetText(Field::kOrigins));
      return 1;
    case hostframe::kSetWindowRect: {
      const int rect[4] = {frame.GetI32(Field::kLeft), frame.GetI32(Field::kTop), frame.GetI32(Field::kRight),
                           frame.GetI32(Field::kBottom)};
      return manager->SetRootWindowRect(connection, window, rect);
    }
    case hostframe::kNavigate:
      // Only the low 16 bits of the code are used, so 65537 would act as 1.
      return manager->Navigate(connection, window, static_cast<uint16_t>(frame.Get(Field::kNavigationCode)));
    case hostframe::kRegisterScheme:
      manager->RegisterSchemeForConnection(connection, frame.GetText(Field::kSchemeName),
                                           frame.GetText(Field::kDomain));
      return 1;
    case hostframe::kCallPageFunction:
      return manager->CallPageFunction(connection, window, frame.GetText(Field::kFunctionName),
                                       frame.GetText(Field::kArgument), frame.GetI32(Field::kMode));
    case hostframe::kQueryCookie:
      // Cookie commands carry no window. The request id travels along, and SendCookieResult puts
      // it in the answer so that the host can match the two.
      manager->QueryCookie(connection, frame.GetText(Field::kDomain), frame.GetI32(Field::kSecure),
                           frame.GetText(Field::kName), frame.GetI32(Field::kRequestId));
      return 1;
    case hostframe::kStoreCookie:
      manager->StoreCookie(connection, frame.GetText(Field::kDomain), frame.GetI32(Field::kSecure),
                           frame.GetI32(Field::kHttpOnly), frame.GetText(Field::kName), frame.GetText(Field::kValue),
                           frame.GetText(Field::kPath), frame.GetI32(Field::kHasExpires), frame.Get(Field::kExpires),
                           frame.GetI32(Field::kRequestId));
      return 1;
    default:
      return 0;
  }
}

namespace {

// The address is read back from the finished bytes, so the connection given to the FrameWriter's
// constructor alone decides where the frame goes. The result of Send is ignored: when the host has
// gone, the frame is dropped and the caller is not told. NotifyDecisionRequest calls Send itself
// because it needs that result.
void SendFrame(FrameWriter& frame) {
  IPCSrvContext* routine = IPCSrvContext::GetInstance();
  const auto& bytes = frame.bytes();
  routine->Send(FrameReader(bytes).connection_id(), bytes);
}

// Starts a frame with the three ids that place it: connection, window and browser. The casts keep
// the bits, so a window id of -1 is written as 4294967295 and reads as -1 again through GetI32.
FrameWriter WindowFrame(hostframe::FrameType type, int connection_id, int window_id, int browser_id) {
  FrameWriter frame(type, static_cast<uint32_t>(connection_id));
  frame.Set(Field::kWindowId, static_cast<uint32_t>(window_id)).Set(Field::kBrowserId, static_cast<uint32_t>(browser_id));
  return frame;
}

}  // namespace

// The greeting, sent from OnConnectionStateChanged as soon as a host connects, provided
// initialized_ is set.
void MainContextImpl::NotifyHostConnected(uint32_t connection_id) {
  FrameWriter frame(hostframe::kConnected, connection_id);
  // What this program speaks, so that a host can tell before it asks.
  frame.Set(Field::kProtocolVersion, hostframe::kProtocolVersion).Set(Field::kCapabilities, hostframe::kCapabilities);
  SendFrame(frame);
}

void MainContextImpl::OnRootWindowClosed(int, const int&) {}

bool MainContextImpl::PrepareOffScreenHost(int connection_id) {
  return off_screen_frames_.PrepareHost(static_cast<uint32_t>(connection_id));
}

void MainContextImpl::OnOffScreenFrame(int connection_id, int window_id, int browser_id,
                                       std::shared_ptr<HeldFrame> frame) {
  // The reference is moved on, so this class keeps no hold on the frame and its lifetime is up to
  // the frame store and the host's kReleaseFrame.
  off_screen_frames_.OnFrame(static_cast<uint32_t>(connection_id), window_id, browser_id, std::move(frame));
}

void MainContextImpl::OnOffScreenPopupGone(int connection_id, int window_id, int browser_id, uint32_t popup) {
  off_screen_frames_.OnPopupGone(static_cast<uint32_t>(connection_id), window_id, browser_id, popup);
}

void MainContextImpl::OnOffScreenCursorHidden(int connection_id, int window_id, int browser_id) {
  off_screen_frames_.OnCursorHidden(static_cast<uint32_t>(connection_id), window_id, browser_id);
}

// The position keeps its sign, but the size is clamped before it becomes unsigned: a width of -5
// is sent as 0, where a bare cast would give 4294967291.
void MainContextImpl::OnOffScreenCaret(int connection_id, int window_id, int browser_id, bool editing, int x, int y,
                                       int width, int height) {
  FrameWriter frame = WindowFrame(hostframe::kOffScreenCaret, connection_id, window_id, browser_id);
  frame.Set(Field::kEditing, editing ? 1 : 0)
      .Set(Field::kX, x)
      .Set(Field::kY, y)
      .Set(Field::kWidth, static_cast<uint32_t>(std::max(0, width)))
      .Set(Field::kHeight, static_cast<uint32_t>(std::max(0, height)));
  SendFrame(frame);
}

void MainContextImpl::NotifyBrowserCreated(int connection_id, const int& window_id, const int& browser_id,
                                           uint32_t browser_window) {
  FrameWriter frame = WindowFrame(hostframe::kBrowserCreated, connection_id, window_id, browser_id);
  frame.Set(Field::kBrowserWindow, browser_window);
  SendFrame(frame);
}

void MainContextImpl::NotifyPopupRequested(int connection_id, const int& window_id, const int& browser_id,
                                           const std::string& target_url) {
  FrameWriter frame = WindowFrame(hostframe::kPopupRequested, connection_id, window_id, browser_id);
  frame.SetText(Field::kUrl, target_url);
  SendFrame(frame);
}

void MainContextImpl::NotifySchemeRequest(int connection_id, const std::string& url) {
  FrameWriter frame(hostframe::kSchemeRequest, static_cast<uint32_t>(connection_id));
  frame.SetText(Field::kUrl, url);
  SendFrame(frame);
}

void MainContextImpl::NotifyPageCall(int connection_id, const int& window_id, const int& browser_id,
                                     const std::string& a0, const std::string& a1, const std::string& a2,
                                     const std::string& a3) {
  FrameWriter frame = WindowFrame(hostframe::kPageCall, connection_id, window_id, browser_id);
  frame.SetText(Field::kArg0, a0).SetText(Field::kArg1, a1).SetText(Field::kArg2, a2).SetText(Field::kArg3, a3);
  SendFrame(frame);
  // Comes after the send, so that this call's own frame is already with the transport when the
  // back pressure looks at the connection.
  back_pressure_.AfterPageCall(static_cast<uint32_t>(connection_id));
}

// The other half of AfterPageCall: IPCSrvContext calls this on the main thread once a watched
// connection has drained or gone.
void MainContextImpl::OnHostDrained(uint32_t connection_id) { back_pressure_.OnDrained(connection_id); }

void MainContextImpl::NotifyFullscreenChanged(int, int, int, bool) {}

void MainContextImpl::NotifyTitleChanged(int connection_id, const int& window_id, const int& browser_id,
                                         const std::string& title) {
  FrameWriter frame = WindowFrame(hostframe::kTitleChanged, connection_id, window_id, browser_id);
  frame.SetText(Field::kTitle, title);
  SendFrame(frame);
}

void MainContextImpl::NotifyAddressChanged(int connection_id, const int& window_id, const int& browser_id,
                                           const std::string& url) {
  FrameWriter frame = WindowFrame(hostframe::kAddressChanged, connection_id, window_id, browser_id);
  frame.SetText(Field::kUrl, url);
  SendFrame(frame);
}

void MainContextImpl::NotifyLoadingStateChanged(int connection_id, const int& window_id, const int& browser_id,
                                                bool is_loading, bool can_go_back, bool can_go_forward) {
  FrameWriter frame = WindowFrame(hostframe::kLoadingState, connection_id, window_id, browser_id);
  frame.Set(Field::kIsLoading, is_loading).Set(Field::kCanGoBack, can_go_back).Set(Field::kCanGoForward, can_go_forward);
  SendFrame(frame);
}

void MainContextImpl::NotifyLoadEvent(int connection_id, const int& window_id, const int& browser_id,
                                      const std::string& url, const int& load_phase, const int& error_code) {
  FrameWriter frame = WindowFrame(hostframe::kLoadEvent, connection_id, window_id, browser_id);
  frame.Set(Field::kLoadPhase, load_phase).Set(Field::kErrorCode, error_code).SetText(Field::kUrl, url);
  SendFrame(frame);
}

namespace {

// Builds the answer to both cookie commands, which differ only in frame type and in what the
// result means: found for a query, success for a store. There is no window or browser id in it,
// because the commands had no window either.
void SendCookieResult(hostframe::FrameType type, int connection_id, const std::string& domain,
                      const std::string& name, const std::string& value, int request_id, int result) {
  FrameWriter frame(type, static_cast<uint32_t>(connection_id));
  frame.SetText(Field::kDomain, domain)
      .SetText(Field::kName, name)
      .SetText(Field::kValue, value)
      .Set(Field::kRequestId, static_cast<uint32_t>(request_id))
      .Set(Field::kResult, static_cast<uint32_t>(result));
  SendFrame(frame);
}

}  // namespace

void MainContextImpl::NotifyCookieQueryResult(int connection_id, const std::string& domain, const std::string& name,
                                              const std::string& value, int request_id, const int& found) {
  SendCookieResult(hostframe::kCookieQueryResult, connection_id, domain, name, value, request_id, found);
}

void MainContextImpl::NotifyCookieStoreResult(int connection_id, const std::string& domain, const std::string& name,
                                              const std::string& value, int request_id, const int& success) {
  SendCookieResult(hostframe::kCookieStoreResult, connection_id, domain, name, value, request_id, success);
}

// Shared by script, capture and print answers. The text may be long, so it goes to the outbox
// apart from the head instead of being written into one frame by SendFrame. The outbox is not
// asked for a bounded send here, unlike in SendBounded: these are answers a host has asked for and
// waits on.
void MainContextImpl::SendStatusAnswer(hostframe::FrameType type, int connection_id, int window_id, int browser_id,
                                       uint32_t request_id, int status, const std::string& text) {
  FrameWriter head = WindowFrame(type, connection_id, window_id, browser_id);
  head.Set(Field::kRequestId, request_id).Set(Field::kStatus, status);
  answer_outbox_.Send(std::move(head), text);
}

void MainContextImpl::NotifyScriptResult(int connection_id, const int& window_id, const int& browser_id,
                                         uint32_t request_id, int status, const std::string& text) {
  SendStatusAnswer(hostframe::kScriptResult, connection_id, window_id, browser_id, request_id, status, text);
}

bool MainContextImpl::SendBounded(FrameWriter head, const std::string& text) {
  // Has to be read before the send, because `head` is moved away there.
  const uint32_t connection = FrameReader(head.bytes()).connection_id();
  bool sent = answer_outbox_.Send(std::move(head), text, /*bounded=*/true);
  if (sent) {
    // Forgetting the stall on the first successful send re-arms the warning below. For the results
    // fail, fail, sent, fail, the warning is logged twice: at the first failure and at the last.
    dropping_.erase(connection);
  } else if (!dropping_[connection]) {
    // Indexing in the condition above creates a false entry for a connection not seen before;
    // setting it to true keeps later drops in the same stall from filling the log.
    dropping_[connection] = true;
    TRELL_LOG(Warning) << "host " << connection << " has not read for long (" << (AnswerOutbox::kMaxHeld >> 20)
                       << " MiB wait); its pages' messages and requests are dropped until it reads";
  }
  // A page that sends faster than its host reads is held back, as for its bridge calls.
  back_pressure_.AfterPageCall(connection);
  // False means the text was dropped and the host will not see it, so no answer to it can be
  // expected.
  return sent;
}

// Returns false when the message was dropped. The origin travels in the head and only the message
// text is handed to the outbox separately.
bool MainContextImpl::NotifyPageMessage(int connection_id, const int& window_id, const int& browser_id,
                                        uint32_t request_id, bool main_frame, const std::string& origin,
                                        const std::string& text) {
  FrameWriter head = WindowFrame(hostframe::kPageMessage, connection_id, window_id, browser_id);
  head.Set(Field::kRequestId, request_id).Set(Field::kMainFrame, main_frame ? 1 : 0).SetText(Field::kOrigin, origin);
  return SendBounded(std::move(head), text);
}

void MainContextImpl::NotifyFocusChanged(int connection_id, const int& window_id, const int& browser_id,
                                         bool focused) {
  FrameWriter frame = WindowFrame(hostframe::kFocusChanged, connection_id, window_id, browser_id);
  frame.Set(Field::kFocused, focused ? 1 : 0);
  SendFrame(frame);
}

void MainContextImpl::NotifyCaptureResult(int connection_id, const int& window_id, const int& browser_id,
                                          uint32_t request_id, int status, const std::string& text) {
  SendStatusAnswer(hostframe::kCaptureResult, connection_id, window_id, browser_id, request_id, status, text);
}

// Bounded like a page message, since pages set the pace of these requests and not the host. On
// false the caller has to settle the request itself, because the host never heard of it.
bool MainContextImpl::NotifyResourceRequest(int connection_id, const int& window_id, const int& browser_id,
                                            uint32_t request_id, const std::string& text) {
  FrameWriter head = WindowFrame(hostframe::kResourceRequest, connection_id, window_id, browser_id);
  head.Set(Field::kRequestId, request_id);
  return SendBounded(std::move(head), text);
}

void MainContextImpl::NotifyFindResult(int connection_id, const int& window_id, const int& browser_id,
                                       uint32_t request_id, int matches, int current) {
  FrameWriter frame = WindowFrame(hostframe::kFindResult, connection_id, window_id, browser_id);
  frame.Set(Field::kRequestId, request_id).Set(Field::kMatches, matches).Set(Field::kCurrent, current);
  SendFrame(frame);
}

void MainContextImpl::NotifyPrintResult(int connection_id, const int& window_id, const int& browser_id,
                                        uint32_t request_id, int status, const std::string& text) {
  SendStatusAnswer(hostframe::kPrintResult, connection_id, window_id, browser_id, request_id, status, text);
}

// Returns whether the request was sent. The caller needs to know, because a decision put to a host
// that has gone would stay unanswered. The host replies with kAnswerDecision, which OnHostCommand
// passes to the manager.
bool MainContextImpl::NotifyDecisionRequest(int connection_id, const int& window_id, const int& browser_id,
                                            const engine::DecisionRequest& request) {
  FrameWriter frame = WindowFrame(hostframe::kDecisionRequest, connection_id, window_id, browser_id);
  frame.Set(Field::kRequestId, static_cast<uint32_t>(request.id))
      .Set(Field::kDecisionKind, static_cast<uint32_t>(request.kind))
      .Set(Field::kCause, static_cast<uint32_t>(request.cause))
      .Set(Field::kPermissionKind, static_cast<uint32_t>(request.permission))
      .Set(Field::kGesture, request.gesture ? 1 : 0)
      .Set(Field::kTotalBytes, request.size)
      .SetText(Field::kOrigin, ValidUtf8(request.origin))
      .SetText(Field::kMimeType, ValidUtf8(request.mime_type))
      .SetText(Field::kFileName, ValidUtf8(request.file_name))
      .SetText(Field::kUrl, ValidUtf8(request.url));
  // Sent directly rather than through SendFrame, which discards the result.
  return IPCSrvContext::GetInstance()->Send(static_cast<uint32_t>(connection_id), frame.bytes());
}

// The text goes through ValidUtf8 first, as the strings of a decision request do, so that the host
// receives well-formed UTF-8 whatever the engine reported.
void MainContextImpl::NotifyDownloadProgress(int connection_id, const int& window_id, const int& browser_id,
                                             const engine::DownloadReport& report) {
  FrameWriter frame = WindowFrame(hostframe::kDownloadProgress, connection_id, window_id, browser_id);
  frame.Set(Field::kRequestId, static_cast<uint32_t>(report.id))
      .Set(Field::kDownloadStatus, static_cast<uint32_t>(report.state))
      .Set(Field::kReceived, report.received)
      .Set(Field::kTotalBytes, report.size)
      .SetText(Field::kText, ValidUtf8(report.text));
  SendFrame(frame);
}

void MainContextImpl::NotifyFocusLeaving(int connection_id, const int& window_id, const int& browser_id,
                                         bool forward) {
  FrameWriter frame = WindowFrame(hostframe::kFocusLeaving, connection_id, window_id, browser_id);
  // Forward is 1 and backward is 2; 0 is never sent as a direction.
  frame.Set(Field::kDirection, forward ? 1 : 2);
  SendFrame(frame);
}

void MainContextImpl::NotifyAccelerator(int connection_id, const int& window_id, const int& browser_id,
                                        const std::string& accelerator) {
  FrameWriter frame = WindowFrame(hostframe::kAcceleratorPressed, connection_id, window_id, browser_id);
  frame.SetText(Field::kAccelerator, accelerator);
  SendFrame(frame);
}

}  // namespace client
