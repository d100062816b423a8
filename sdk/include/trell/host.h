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

// The protocol's value sets (Navigation, CallMode) and one struct per notification (LoadEvent, ...),
// made from the protocol's declaration.
#include "trell/host_frames.h"
#include "trell/notification.h"
#include "trell/off_screen.h"

namespace trell {


struct Rect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
};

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

// How a command that has an answer (a cookie query, a cookie store) ended for its asker.
enum class AnswerStatus {
  kAnswered,
  kTimedOut,      // no answer within the time given; a late one still reaches the typed callback
  kNotSent,       // not connected, the write failed, or the request id was already awaited
  kDisconnected,  // the connection went before the answer came
};

template <typename T>
struct Answer {
  AnswerStatus status = AnswerStatus::kNotSent;
  T value;  // as received when answered; otherwise empty
  bool answered() const { return status == AnswerStatus::kAnswered; }
};

inline constexpr std::chrono::milliseconds kDefaultAnswerTimeout{10000};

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

// A request to a scheme the host answers, as ResourceRequest::text carries it.
struct ResourceRequestParts {
  std::string method, url;
  std::vector<std::pair<std::string, std::string>> headers;  // in the engine's order
  std::string body;                                          // bytes; empty when there was none
};
// Null when `text` is not a request's text.
std::optional<ResourceRequestParts> ParseResourceRequest(std::string_view text);
std::string ToBase64(std::string_view bytes);
std::string FromBase64(std::string_view text);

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
  // A browser in no window (the program started with --off-screen-rendering-enabled, e.g. through
  // HostOptions::program_args): its pictures come to OnPicture.
  bool CreateOffScreenBrowser(const OffScreenBrowserParams& params);
  // Moves and sizes the parent window itself; the browser follows.
  bool SetWindowRect(uint32_t window_id, const Rect& rect);
  bool QueryCookie(const CookieQuery& query);
  bool StoreCookie(const CookieStore& store);
  // The same, with the answer paired to the question (by request id; 0 in the query: the host
  // picks a fresh one) and heard once: on the connection's thread when it came, else when it could
  // not be sent, when its time is up (on the host's timer thread) or when the connection goes. The
  // typed callbacks still hear every answer.
  void QueryCookie(const CookieQuery& query, std::function<void(const Answer<CookieResult>&)> on_answer,
                   std::chrono::milliseconds timeout = kDefaultAnswerTimeout);
  void StoreCookie(const CookieStore& store, std::function<void(const Answer<CookieResult>&)> on_answer,
                   std::chrono::milliseconds timeout = kDefaultAnswerTimeout);
  // CloseBrowser, LoadUrl, Navigate, RegisterScheme, CallPageFunction: each takes its frame's fields.
#include "trell/host_commands.inc"
  // Messages with the page's `trell` object. `json` is a JSON text (the page drops a message that is
  // not one); a text longer than one frame goes in pieces, which the program joins. OnPageMessage
  // hears what pages send, whole, with the sending frame's origin; SetMessageOrigins says which
  // frames may send (by default the frames of the main frame's origin).
  bool PostMessage(uint32_t window_id, std::string_view json);
  // The answer to a page's `await trell.request(value)` (PageMessage::request_id): the page's promise
  // resolves to the value, or, refused, rejects with an Error whose message is `reason`.
  bool AnswerPageRequest(uint32_t window_id, uint32_t request_id, std::string_view json);
  bool RefusePageRequest(uint32_t window_id, uint32_t request_id, std::string_view reason);
  // Answers to requests of a scheme the host answers (RegisterAnsweringScheme; OnResourceRequest hears
  // each, ParseResourceRequest reads it): the whole answer at once, or its head and then its body in
  // pieces as the host has them (the page reads them as they come; `last` ends the body), or a
  // failure the page sees as a network error (after the head: the body ends short).
  bool RespondResource(uint32_t request_id, uint32_t status, const std::vector<std::pair<std::string, std::string>>& headers,
                       std::string_view body);
  bool RespondResourceHead(uint32_t request_id, uint32_t status,
                           const std::vector<std::pair<std::string, std::string>>& headers);
  bool RespondResourceData(uint32_t request_id, std::string_view bytes, bool last);
  bool FailResource(uint32_t request_id, int32_t error, std::string_view reason);
  // A frame built by the caller, as it stands.
  bool SendFrame(std::span<const uint8_t> frame);

  // Callbacks; setting one replaces the previous one, an empty function removes it.
  // OnConnected, OnLoadEvent, ...: one per notification.
#include "trell/host_callbacks.inc"
  // Every notification in readable form, before its typed callback.
  void OnNotification(std::function<void(const Notification&)> callback);
  // Off-screen browsers' pictures and their popups', pixels mapped, on the connection's thread; each
  // buffer goes back to its browser when the callback returns (set before the first browser is
  // made). Set, the host reads the frame socket itself; OnOffScreenFrame then hears the notices only.
  void OnPicture(std::function<void(const Picture&)> callback);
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
