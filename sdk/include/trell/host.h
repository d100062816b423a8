// trellhost: a typed host API for TrellExternal. One method per command, one callback per
// notification, over the zkcipc client and the host frame codec.
//
//   trell::Host host({.launch = true});
//   host.OnLoadEvent([](const trell::LoadEvent& e) { if (e.finished()) std::puts(e.url.c_str()); });
//   if (host.Connect() != trell::ConnectStatus::kConnected) return 1;
//   host.CreateBrowser({.window_id = 1, .parent_window = xid, .url = "https://example.org/"});
//
// Thread safety: every method may be called from any thread. Callbacks run on the connection's
// own thread, one at a time, in arrival order; they may call any method except the destructor.
//
// After a crash: when the connection drops without Disconnect while a browser is open, the host
// gets the program back (launching it again if launching is allowed), reconnects and creates its
// open browsers and scheme pairs again, then says so through OnRestored (see
// HostOptions::restore_after_crash).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trell/notification.h"

namespace trell {

inline constexpr char kDefaultPipeName[] = "NP_AFEA0CC0-56FF-4CA0-8814-579989C5AF5A";

struct Rect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
};

enum class Navigation : uint16_t {
  kBack = 1,
  kForward = 2,
  kNone = 3,
  kReload = 4,
  kReloadNoCache = 5,
  kStop = 6,
};

// kScript runs "name('argument')" as script in the main frame; kMessage passes the argument to the
// function as its one string argument, through the page's bridge.
enum class CallMode : uint32_t { kScript = 0, kMessage = 1 };

struct CreateBrowserParams {
  uint32_t window_id = 0;      // the host's own id for this browser, used by every later command
  uint32_t parent_window = 0;  // the X window (XID) the browser fills
  Rect rect;
  std::string url;
  bool developer = false;      // the developer context menu and the browser's shortcut keys
  std::string query_function;  // page -> host query function name, empty for none
  std::string cancel_function;
};

struct CookieQuery {
  std::string domain;  // the cookie's host: "example.org"
  std::string name;    // empty: every cookie, as "name=value;name=value"
  bool secure = false;
  uint32_t request_id = 0;
};

struct CookieStore {
  std::string domain;
  std::string name;
  std::string value;
  std::string path;
  bool secure = false;
  bool http_only = false;
  std::optional<int64_t> expires;  // seconds since 1970 UTC; none: a session cookie
  uint32_t request_id = 0;
};

// 110
struct Connected {
  uint32_t connection_id = 0;
};
// 102
struct BrowserCreated {
  uint32_t window_id = 0, browser_id = 0;
  uint32_t browser_window = 0;  // the browser's own X window inside the parent
};
// 105
struct LoadEvent {
  uint32_t window_id = 0, browser_id = 0;
  uint32_t phase = 0;      // 0 started, 1 finished or failed
  int32_t error_code = 0;  // 0, or the engine's negative network error code
  std::string url;
  bool finished() const { return phase == 1; }
};
// 108
struct PopupRequested {
  uint32_t window_id = 0, browser_id = 0;
  std::string url;
};
// 109
struct SchemeRequest {
  std::string url;
};
// 112
struct PageCall {
  uint32_t window_id = 0, browser_id = 0;
  std::string arg0, arg1, arg2, arg3;
};
// 114
struct TitleChanged {
  uint32_t window_id = 0, browser_id = 0;
  std::string title;
};
// 115
struct AddressChanged {
  uint32_t window_id = 0, browser_id = 0;
  std::string url;
};
// 116
struct LoadingState {
  uint32_t window_id = 0, browser_id = 0;
  bool is_loading = false, can_go_back = false, can_go_forward = false;
};
// 117 (ok: found) and 120 (ok: stored)
struct CookieResult {
  std::string domain, name, value;
  uint32_t request_id = 0;
  bool ok = false;
};

enum class ConnectStatus {
  kConnected,
  kNotRunning,       // no socket, and launching was not asked for
  kRefused,          // a socket is there but nothing accepts on it
  kProgramNotFound,  // launching was asked for and no program was found
  kLaunchFailed,     // the program could not be started, or ended before it accepted us
  kTimedOut,
  kFailed,           // no private runtime folder, or the transport failed
};
std::string_view ToString(ConnectStatus status);

struct HostOptions {
  std::string pipe_name = kDefaultPipeName;
  // Start the program when nothing accepts on the socket.
  bool launch = false;
  // Empty: $TRELL_PROGRAM, then TrellExternal beside the running executable, then in $PATH.
  std::string program;
  std::vector<std::string> program_args;  // after --start-from-trell
  std::chrono::milliseconds timeout{30000};
  // When the connection drops without Disconnect (the program crashed or was killed): get the
  // program back (launching it when `launch` is set, else waiting up to `timeout` for someone else
  // to), reconnect, and create again every browser this host created and did not close, in its
  // window, with its last rect, at its last address, and register its scheme pairs again. Not with
  // no browser open (the program also ends by itself once its last browser closed); a program that
  // ends again soon after each time it comes back is left after a few rounds.
  bool restore_after_crash = true;
};

// The outcome of a restore after the program ended under the host.
struct Restored {
  ConnectStatus status = ConnectStatus::kConnected;  // kConnected: back; otherwise why not
  std::string error;                                 // as error() says it; empty when back
  int program_pid = -1;                              // the program now serving the host, -1 unknown
  uint32_t browsers = 0;                             // browsers asked for again (101 sent)
  uint32_t connection_id = 0;                        // the new connection's, as in its greeting
};

class Host {
 public:
  explicit Host(HostOptions options = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Blocks until connected or failed; error() says why in a sentence.
  ConnectStatus Connect();
  // Disconnecting closes every browser this host created, and ends a restore under way; the host
  // restores again only once Connect is called again. Connect during a restore returns when the
  // restore is done.
  void Disconnect();
  ConnectStatus Reconnect();
  // False also while a restore is under way: commands then fail (false) rather than wait, so that
  // no callback ever blocks on the program coming back.
  bool connected() const;
  std::string error() const;
  // The socket the host connects to.
  std::string socket_path() const;
  // The program this host started last, or -1 (also when another host's start of it won).
  int program_pid() const;
  // Where the program this host started writes its output (its standard input is /dev/null); empty
  // when this host started none, or the log could not be opened (the output is then dropped).
  std::string program_log() const;
  // Waits for the program this host started to end; its exit status, or nullopt.
  std::optional<int> WaitProgramExit(std::chrono::milliseconds timeout);
  // Where the program is looked for; empty when it is not found.
  std::string FindProgram() const;

  // Commands: false when not connected or the write failed.
  bool CreateBrowser(const CreateBrowserParams& params);
  bool CloseBrowser(uint32_t window_id);
  bool LoadUrl(uint32_t window_id, std::string_view url);
  // Moves and sizes the parent window itself; the browser follows.
  bool SetWindowRect(uint32_t window_id, const Rect& rect);
  bool Navigate(uint32_t window_id, Navigation navigation);
  bool RegisterScheme(std::string_view scheme, std::string_view domain);
  bool CallPageFunction(uint32_t window_id, std::string_view function, std::string_view argument, CallMode mode);
  bool QueryCookie(const CookieQuery& query);
  bool StoreCookie(const CookieStore& store);
  // A frame built by the caller, as it stands.
  bool SendFrame(std::span<const uint8_t> frame);

  // Callbacks; setting one replaces the previous one, an empty function removes it.
  void OnConnected(std::function<void(const Connected&)> callback);
  void OnBrowserCreated(std::function<void(const BrowserCreated&)> callback);
  void OnLoadEvent(std::function<void(const LoadEvent&)> callback);
  void OnPopupRequested(std::function<void(const PopupRequested&)> callback);
  void OnSchemeRequest(std::function<void(const SchemeRequest&)> callback);
  void OnPageCall(std::function<void(const PageCall&)> callback);
  void OnTitleChanged(std::function<void(const TitleChanged&)> callback);
  void OnAddressChanged(std::function<void(const AddressChanged&)> callback);
  void OnLoadingState(std::function<void(const LoadingState&)> callback);
  void OnCookieQueryResult(std::function<void(const CookieResult&)> callback);
  void OnCookieStoreResult(std::function<void(const CookieResult&)> callback);
  // Every notification in readable form, before its typed callback.
  void OnNotification(std::function<void(const Notification&)> callback);
  // The connection is gone (the program ended, or Disconnect was called); a restore, when one
  // follows, begins after this returns.
  void OnDisconnected(std::function<void()> callback);
  // A restore is over. When it succeeded this runs on the new connection's thread, after the
  // browsers were asked for again and after OnConnected; when it failed, on the host's restore
  // thread, and the host stays disconnected.
  void OnRestored(std::function<void(const Restored&)> callback);

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace trell
