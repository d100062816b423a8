// trellctl: a command-line host for TrellExternal. Opens pages in windows of its own, runs scripts
// of commands, and prints every notification it receives.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "command.h"
#include "png_file.h"
#include "trell/host.h"

namespace {

using Clock = std::chrono::steady_clock;

// These numbers are the process's exit status, so scripts depend on them, and kMainHelp and
// kSessionHelp repeat them as text that must change with them. kOk has to stay 0: callers write
// "if (int code = Connect(*host)) return code;" and take zero as success.
enum Exit : int {
  kOk = 0,
  kFailure = 1,          // no X display, the connection was lost
  kUsage = 2,            // bad arguments to trellctl itself
  kProgramNotFound = 3,
  kCannotConnect = 4,    // not running, refused, failed to start, timed out
  kBadXid = 5,
  kWaitTimedOut = 6,
  kUnknownCommand = 7,
  kMalformedLine = 8,
};

// The help texts repeat by hand what the code sets elsewhere: exit codes here, the 1024x768 of
// RunOpen, the 800x600 of a session's new window, the 1280x720 and 60 seconds of RunShot. Nothing
// ties them together at build time, so a changed default needs its text changed too.
const char kMainHelp[] =
    "usage: trellctl [--json|--text] [--program PATH] VERB ...\n"
    "\n"
    "A command-line host for TrellExternal.\n"
    "  open URL      show a page in a window of trellctl's own\n"
    "  session       read commands from stdin, print notifications\n"
    "  watch         connect and print notifications\n"
    "  shot URL PNG  a picture of a page, with no display\n"
    "  help VERB     the options of one verb (also: trellctl VERB --help)\n"
    "\n"
    "Output: one line per notification; JSON objects (the default when stdout is not a terminal)\n"
    "or aligned text (--text).\n"
    "\n"
    "Exit status: 0 ok; 1 failure (no X display, connection lost); 2 bad arguments;\n"
    "3 program not found; 4 cannot connect (not running, refused, did not start);\n"
    "5 bad XID; 6 wait timed out; 7 unknown command; 8 malformed line.\n";

const char kOpenHelp[] =
    "usage: trellctl open URL [--size WxH] [--dev] [--no-start] [--program PATH]\n"
    "\n"
    "Makes an X window, starts TrellExternal when nothing accepts on its socket, shows URL in the\n"
    "window and prints every notification until the window is closed (or SIGINT/SIGTERM).\n"
    "  --size WxH    window size (default 1024x768)\n"
    "  --dev         developer context menu and the browser's shortcut keys\n"
    "  --no-start    connect only; exit 4 when TrellExternal is not running\n"
    "  --program P   the program to start (default: $TRELL_PROGRAM, beside trellctl, $PATH)\n";

const char kSessionHelp[] =
    "usage: trellctl session [--start] [--program PATH] [--timeout SECONDS]\n"
    "\n"
    "Connects (with --start: starts TrellExternal when needed), then reads commands from stdin,\n"
    "one a line, while printing notifications as they come. Ends at the end of input.\n"
    "  create ID XID|new URL [--rect L,T,R,B] [--dev] [--query NAME] [--cancel NAME]\n"
    "  load ID URL\n"
    "  rect ID L T R B\n"
    "  nav ID back|forward|reload|reload-nocache|stop\n"
    "  close ID\n"
    "  call ID FUNCTION ARG [--message]     (--message: the page's bridge; else script NAME('ARG'))\n"
    "  eval ID SCRIPT [--world NAME] [--id N]   (the value as JSON in script-result; --world: apart\n"
    "      from the page's script)\n"
    "  post ID JSON                          (a message event on the page's trell)\n"
    "  answer ID REQUEST JSON|REASON [--refuse]   (to a page's trell.request, page-message's request_id)\n"
    "  origins ID main|any|ORIGIN...         (which frames may message the host; main: the main\n"
    "      frame's origin, the default)\n"
    "  zoom ID PERCENT                       (100: as the page was made)\n"
    "  agent ID [USER-AGENT]                 (none: the engine's own; from the next request on)\n"
    "  mute|visible|focus|same-origin ID on|off\n"
    "  capture ID [PATH] [--id N]            (a PNG of the view to PATH, or in base64 in capture-result)\n"
    "  print ID PATH [--id N]                (the page as a PDF file)\n"
    "  find ID TEXT [--case] [--backwards] [--wrap] [--id N]   (matches and current in find-result)\n"
    "  keys ID [ACCELERATOR...]              (e.g. '<Control>s' F7: heard as accelerator-pressed, not by\n"
    "      the page; none: all keys are the page's again)\n"
    "  decide ID KIND... [--timeout MS]      (KIND: navigation new-window permission download, or none:\n"
    "      the browser asks in decision-request and waits up to MS, default 10000, for the answer;\n"
    "      tab-out: Tab past the page's ends gives the focus to the host, focus-leaving)\n"
    "  decision REQUEST allow|refuse|default|here|dialog | save PATH | window ID XID\n"
    "      (here: a new window opens in the asking browser; window: in a browser ID of ours in XID)\n"
    "  allow|refuse KIND PATTERN             (answers KIND's requests whose address's host matches the\n"
    "      shell PATTERN, e.g. allow navigation '*.example.org'; the first matching rule decides)\n"
    "  tab-in ID first|last                  (the keyboard focus to the page's first or last element)\n"
    "  serve SCHEME [DOMAIN]                 (the host answers the scheme's requests: resource-request)\n"
    "  respond REQUEST STATUS CONTENT-TYPE BODY   (a whole text body)\n"
    "  fail REQUEST [CODE] [REASON]          (the page sees a network failure)\n"
    "  scheme SCHEME DOMAIN\n"
    "  cookie get DOMAIN [NAME] [--secure] [--id N]\n"
    "  cookie set DOMAIN NAME VALUE [--path P] [--secure] [--httponly] [--expires UNIX] [--id N]\n"
    "  wait TYPE [SECONDS] [FIELD=VALUE...]\n"
    "      blocks until a notification of TYPE (number or name, e.g. load-event) that no earlier\n"
    "      wait took, and whose fields match, has arrived; exits 6 after SECONDS (default 30).\n"
    "XID new: a window of trellctl's own, sized by --rect (default 800x600); closing it closes the\n"
    "browser. Words may be quoted with \" or '; lines starting with # are comments.\n"
    "A bad line is reported on stderr and skipped; the exit status is then that of the first\n"
    "bad line (5 bad XID, 7 unknown command, 8 malformed line).\n";

const char kShotHelp[] =
    "usage: trellctl shot URL OUT.png [--size WxH] [--scale N] [--timeout SECONDS] [--program PATH]\n"
    "\n"
    "Starts a TrellExternal of its own, drawing off-screen (no X server or Wayland display needed),\n"
    "loads URL and writes the page as a PNG once it has loaded and drawn, then ends the program.\n"
    "  --size WxH     the page's size in logical pixels (default 1280x720)\n"
    "  --scale N      pixels per logical pixel, 1 or 2 (default 1): the PNG is W·N × H·N\n"
    "  --timeout S    give up after S seconds (default 60)\n"
    "  --program P    the program to start (default: $TRELL_PROGRAM, beside trellctl, $PATH)\n"
    "A page that does not load (an error page) exits 1, the picture not written.\n";

const char kWatchHelp[] =
    "usage: trellctl watch [--start] [--program PATH]\n"
    "\n"
    "Connects and prints the notifications of its connection until the program goes or SIGINT.\n";

// Written by the signal handler and polled by the verbs' loops. volatile sig_atomic_t is a type
// that a handler may portably write.
volatile sig_atomic_t g_stop = 0;

// Options shared by the verbs. With no --json or --text, a terminal gets aligned text and a pipe
// or file gets JSON. An empty program leaves the search for the executable to the host.
struct Global {
  bool json = !isatty(STDOUT_FILENO);
  std::string program;
};

// Goes to stderr, so stdout carries nothing but notifications while a verb runs. Plain news, such
// as the pid of a started program or the XID of a new window, takes this way as well.
void Error(const std::string& message) { std::fprintf(stderr, "trellctl: %s\n", message.c_str()); }

// Builds the --text form: the type padded to 4 columns, the name to 20, then " name=value" for
// each field. A value is either a string or an int64_t here; std::get throws if a field ever holds
// a third kind.
std::string TextLine(const trell::Notification& n) {
  char head[64];
  std::snprintf(head, sizeof(head), "%-4u %-20s", n.type, n.name.c_str());
  std::string line = head;
  for (const auto& f : n.fields) {
    line += ' ' + f.name + '=';
    if (const auto* text = std::get_if<std::string>(&f.value)) {
      // An empty string is quoted too, so that it shows as name="" and not as a field without a
      // value.
      bool plain = !text->empty() && text->find_first_of(" \t\"\n") == std::string::npos;
      line += plain ? *text : '"' + *text + '"';
    } else if (f.name == "browser_window") {
      // Shown in hex because X tools name windows that way: 44040195 prints as 0x2a00003.
      char hex[16];
      std::snprintf(hex, sizeof(hex), "0x%x", static_cast<unsigned>(std::get<int64_t>(f.value)));
      line += hex;
    } else {
      line += std::to_string(std::get<int64_t>(f.value));
    }
  }
  return line;
}

// Notifications arrive on the connection's thread; the main loop takes them from here.
class Inbox {
 public:
  // The pipe turns a queued notification into a readable descriptor, so one poll can wait for
  // notifications, X events and stdin together. If the pipe can't be made both ends are -1:
  // PollFor skips the descriptor, reads and writes on it fail at once, and items are still found
  // when the poll times out.
  Inbox() {
    // Non-blocking: draining reads until the pipe is empty.
    if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  }
  int fd() const { return wake_[0]; }
  // Called on the connection's thread. The item is in the queue before the byte is written, so a
  // main loop woken by that byte finds it.
  void Push(trell::Notification n) {
    std::lock_guard<std::mutex> lock(lock_);
    items_.push_back(std::move(n));
    Wake();
  }
  // The flag is not cleared again: each later Take reports the loss, together with whatever
  // arrived before it.
  void SetDisconnected() {
    std::lock_guard<std::mutex> lock(lock_);
    disconnected_ = true;
    Wake();
  }
  // Empties the pipe first and the queue second. The other way round, a Push between the two steps
  // would have its byte swallowed and its item left lying until the next poll timeout. In this
  // order the worst case is one extra wake-up that finds an empty queue.
  std::deque<trell::Notification> Take(bool* disconnected) {
    char buffer[256];
    while (read(wake_[0], buffer, sizeof(buffer)) > 0) {
    }
    std::lock_guard<std::mutex> lock(lock_);
    *disconnected = disconnected_;
    std::deque<trell::Notification> out;
    // Swapping keeps the lock short: the caller prints from its own deque while the connection's
    // thread goes on pushing.
    out.swap(items_);
    return out;
  }

 private:
  // The result may be ignored: when the pipe is full the write fails at once instead of blocking,
  // and the bytes already in it will wake the reader anyway.
  void Wake() {
    ssize_t ignored = write(wake_[1], "x", 1);
    (void)ignored;
  }
  int wake_[2];
  std::mutex lock_;
  std::deque<trell::Notification> items_;
  bool disconnected_ = false;
};

// The X windows trellctl makes for itself, and the check of windows named by XID.
class Windows {
 public:
  // On failure display_ stays null. The destructor, fd and TakeClosed cope with that; Create and
  // Exists do not, so callers check display() or this result first.
  bool Open() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return false;
    delete_window_ = XInternAtom(display_, "WM_DELETE_WINDOW", False);
    return true;
  }
  // Windows still in own_ go here. In a session that includes the windows of browsers closed by
  // the close command, which leaves them standing.
  ~Windows() {
    if (!display_) return;
    for (auto& [id, window] : own_) XDestroyWindow(display_, window);
    XCloseDisplay(display_);
  }
  Display* display() const { return display_; }
  // -1 means no display, and PollFor leaves negative descriptors out.
  int fd() const { return display_ ? ConnectionNumber(display_) : -1; }

  // Needs an open display. The id is the browser's window id, not the XID. An entry already under
  // that id would be overwritten and its window forgotten, so a caller reusing an id calls Destroy
  // first.
  Window Create(uint32_t id, int width, int height, const std::string& title) {
    Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, width, height, 0, 0,
                                        WhitePixel(display_, DefaultScreen(display_)));
    XStoreName(display_, window, title.c_str());
    // Asks the window manager to send a WM_DELETE_WINDOW message when the user closes the window.
    // Without it the manager may cut the X connection, which would end trellctl.
    XSetWMProtocols(display_, window, &delete_window_, 1);
    XMapWindow(display_, window);
    // The XID is about to be handed to another process with its own X connection. XSync waits
    // until the server has handled the requests, so the window exists before anyone else names it.
    XSync(display_, False);
    own_[id] = window;
    return window;
  }

  // Xlib's default error handler ends the process on a bad window, so a handler that just notes
  // the error stands in for the length of the query. It is a plain function pointer and can't
  // capture, hence the static flag, which is reset on each call. The handler is process-wide: use
  // this from one thread at a time.
  bool Exists(uint32_t xid) {
    static bool failed;
    failed = false;
    auto previous = XSetErrorHandler([](Display*, XErrorEvent*) {
      failed = true;
      return 0;
    });
    XWindowAttributes attributes;
    Status ok = XGetWindowAttributes(display_, xid, &attributes);
    // Brings in outstanding errors while the temporary handler is still in place; after the next
    // line they would reach the old one.
    XSync(display_, False);
    XSetErrorHandler(previous);
    return ok && !failed;
  }

  // Ids of own windows the user asked to close since the last call.
  std::vector<uint32_t> TakeClosed() {
    std::vector<uint32_t> closed;
    // XPending tells whether events are queued without blocking, so XNextEvent isn't called on an
    // empty queue. The test of display_ makes this a no-op in a session without X.
    while (display_ && XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      // Events of other kinds are read and dropped. The windows are not destroyed here: the caller
      // decides when, so that it can close the browser first.
      if (event.type == ClientMessage && static_cast<Atom>(event.xclient.data.l[0]) == delete_window_) {
        for (auto& [id, window] : own_) {
          if (window == event.xclient.window) closed.push_back(id);
        }
      }
    }
    return closed;
  }

  // An unknown id is ignored, so a second close request for the same window does no harm.
  void Destroy(uint32_t id) {
    auto it = own_.find(id);
    if (it == own_.end()) return;
    XDestroyWindow(display_, it->second);
    XFlush(display_);
    own_.erase(it);
  }
  bool Owns(uint32_t id) const { return own_.count(id) != 0; }

 private:
  Display* display_ = nullptr;
  Atom delete_window_ = 0;
  std::map<uint32_t, Window> own_;
};

class Printer {
 public:
  explicit Printer(bool json) : json_(json) {}
  void Print(const trell::Notification& n) {
    std::string line = json_ ? trell::ToJson(n) : TextLine(n);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // stdout to a pipe is buffered in blocks; without the flush a script reading the output would
    // see a notification long after it came.
    std::fflush(stdout);
  }

 private:
  bool json_;
};

// For failed connects only. A missing program has its own status; refusals, timeouts and failed
// starts share kCannotConnect, and the host's error text tells them apart.
int ConnectExit(trell::ConnectStatus status) {
  return status == trell::ConnectStatus::kProgramNotFound ? kProgramNotFound : kCannotConnect;
}

// Builds the host without connecting it. The callbacks are in place before Connect, so the first
// notifications are not missed. They keep a reference to inbox, which must outlive the host:
// callers declare the inbox first.
std::unique_ptr<trell::Host> MakeHost(const Global& global, bool launch, std::chrono::milliseconds timeout,
                                      Inbox& inbox) {
  trell::HostOptions options;
  options.launch = launch;
  options.program = global.program;
  options.timeout = timeout;
  // A lost connection ends trellctl with its own status; bringing the program back is a host's call.
  options.restore_after_crash = false;
  auto host = std::make_unique<trell::Host>(options);
  host->OnNotification([&inbox](const trell::Notification& n) { inbox.Push(n); });
  host->OnDisconnected([&inbox] { inbox.SetDisconnected(); });
  return host;
}

// Returns kOk or the exit status for the process, after printing the reason for a failure.
int Connect(trell::Host& host) {
  trell::ConnectStatus status = host.Connect();
  if (status != trell::ConnectStatus::kConnected) {
    Error(host.error());
    return ConnectExit(status);
  }
  // A positive pid means this host started the program itself; with a program that was already
  // running there is nothing to announce.
  if (host.program_pid() > 0) {
    std::string log = host.program_log();
    Error("started " + host.FindProgram() + " (pid " + std::to_string(host.program_pid()) + "); its output goes to " +
          (log.empty() ? "/dev/null" : log));
  }
  return kOk;
}

void InstallSignals() {
  struct sigaction action {};
  // No SA_RESTART is set, and the handler does nothing but set the flag. A signal during poll
  // makes it return early, and the loop then sees g_stop.
  action.sa_handler = [](int) { g_stop = 1; };
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A write to a closed pipe or socket then fails with an error instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
}

// Waits on the given descriptors for at most `timeout_ms`; a signal also ends the wait.
void PollFor(std::vector<int> fds, int timeout_ms) {
  std::vector<pollfd> polled;
  for (int fd : fds) {
    if (fd >= 0) polled.push_back({fd, POLLIN, 0});
  }
  // Which descriptor was ready is not reported. Callers check all their sources after each wait,
  // so an early or needless return costs just one idle pass.
  poll(polled.data(), polled.size(), timeout_ms);
}

// Checks the arguments, opens the display, connects, and only then makes the window, so a failed
// connection leaves no empty window flashing up. The loop ends on a signal, on the user closing
// the window or on a lost connection.
int RunOpen(const Global& global, std::vector<std::string> args) {
  std::string url, size = "1024x768";
  bool dev = false, start = true;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      std::fputs(kOpenHelp, stdout);
      return kOk;
    } else if (args[i] == "--size" && i + 1 < args.size()) {
      size = args[++i];
    } else if (args[i] == "--dev") {
      dev = true;
    } else if (args[i] == "--no-start") {
      start = false;
    } else if (args[i].rfind("--", 0) != 0 && url.empty()) {
      // The first word that doesn't start with "--" is the URL; a second one falls through to the
      // usage error.
      url = args[i];
    } else {
      Error("open: unexpected '" + args[i] + "'");
      std::fputs(kOpenHelp, stderr);
      return kUsage;
    }
  }
  int width = 0, height = 0;
  char extra;
  // The trailing %c catches leftovers: "800x600" converts 2 items and passes, "800x600px" converts
  // 3, "800" just 1, and both are refused.
  if (url.empty() || std::sscanf(size.c_str(), "%dx%d%c", &width, &height, &extra) != 2 || width <= 0 ||
      height <= 0) {
    Error(url.empty() ? "open: URL missing" : "open: bad --size '" + size + "': expected WxH");
    std::fputs(kOpenHelp, stderr);
    return kUsage;
  }
  // The order of these locals matters, since they are destroyed in reverse: the host goes first,
  // then the inbox its callbacks write to, then the X windows.
  Windows windows;
  if (!windows.Open()) {
    Error("cannot open the X display; set DISPLAY");
    return kFailure;
  }
  InstallSignals();
  Inbox inbox;
  auto host = MakeHost(global, start, std::chrono::seconds(30), inbox);
  if (int code = Connect(*host)) return code;
  constexpr uint32_t kWindowId = 1;
  Window window = windows.Create(kWindowId, width, height, "trellctl: " + url);
  host->CreateBrowser({.window_id = kWindowId, .parent_window = static_cast<uint32_t>(window),
                       .rect = {0, 0, width, height}, .url = url, .developer = dev});
  Printer printer(global.json);
  int code = kOk;
  while (!g_stop) {
    // A signal landing between the test of g_stop and the poll doesn't interrupt the poll. The 200
    // ms limit bounds how long it can go unnoticed.
    PollFor({windows.fd(), inbox.fd()}, 200);
    if (!windows.TakeClosed().empty()) break;
    bool disconnected = false;
    for (const auto& n : inbox.Take(&disconnected)) printer.Print(n);
    if (disconnected) {
      Error("the connection to TrellExternal was lost");
      code = kFailure;
      break;
    }
  }
  // After a lost connection there is nobody left to ask for a close, so this part is skipped. The
  // wait applies to a program this host started; one that was already running is left to go on.
  if (code == kOk) {
    host->CloseBrowser(kWindowId);
    // The window goes once the browser in it is gone; the program ends with its last window.
    if (host->program_pid() > 0) host->WaitProgramExit(std::chrono::seconds(10));
  }
  host->Disconnect();
  return code;
}

// Makes no browser and needs no display. A signal is the normal end and gives 0; the connection
// going away gives kFailure, even when the program simply finished.
int RunWatch(const Global& global, std::vector<std::string> args) {
  bool start = false;
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      std::fputs(kWatchHelp, stdout);
      return kOk;
    } else if (a == "--start") {
      start = true;
    } else {
      Error("watch: unexpected '" + a + "'");
      std::fputs(kWatchHelp, stderr);
      return kUsage;
    }
  }
  InstallSignals();
  Inbox inbox;
  auto host = MakeHost(global, start, std::chrono::seconds(30), inbox);
  if (int code = Connect(*host)) return code;
  Printer printer(global.json);
  while (!g_stop) {
    PollFor({inbox.fd()}, 200);
    bool disconnected = false;
    for (const auto& n : inbox.Take(&disconnected)) printer.Print(n);
    if (disconnected) {
      Error("the connection to TrellExternal was lost");
      return kFailure;
    }
  }
  host->Disconnect();
  return kOk;
}

// Runs a session on the main thread. Commands run in input order until a wait sets waiting_; then
// no more input is read or run, while notifications are still printed, until the wait is met or
// its time is up. The host, inbox and windows are borrowed and must outlive the session.
class Session {
 public:
  Session(const Global& global, trell::Host& host, Inbox& inbox, Windows& windows)
      : host_(host), inbox_(inbox), windows_(windows), printer_(global.json) {}

  int Run() {
    // Input read but not yet run. It can end in half a line, and it holds the lines behind a wait
    // until that wait is over.
    std::string pending;
    bool input_open = true;
    int line_number = 0;
    while (!g_stop) {
      // Comes before the wait is checked, so a notification that is already here counts even if
      // the deadline has just passed.
      if (!Pump()) return kFailure;
      if (waiting_) {
        // Tested before the deadline for the same reason: a match wins over a timeout in the same
        // pass.
        if (Satisfied()) {
          waiting_.reset();
        } else if (Clock::now() >= wait_deadline_) {
          Error("line " + std::to_string(wait_line_) + ": wait " + std::string(trell::NotificationName(waiting_->type)) +
                " timed out");
          // Ends the whole session: later lines are not run, and this status replaces that of an
          // earlier bad line.
          return kWaitTimedOut;
        }
      }
      if (!waiting_) {
        size_t newline;
        // waiting_ is tested again for each line because Execute may set it. With a load, a wait
        // and a second load in one read, the loop stops after the wait and the second load stays
        // in pending.
        while (!waiting_ && (newline = pending.find('\n')) != std::string::npos) {
          std::string line = pending.substr(0, newline);
          pending.erase(0, newline + 1);
          Execute(line, ++line_number);
        }
        if (!waiting_ && !input_open) {
          // A last line without a newline still runs. The exchange empties pending, so the line
          // runs once, and as it may itself be a wait, waiting_ is checked again before the loop
          // ends.
          if (!pending.empty()) Execute(std::exchange(pending, {}), ++line_number);
          if (!waiting_) break;
        }
      }
      // stdin is left out while waiting or after its end. Unread input or a closed pipe counts as
      // ready all the time, so polling it then would make the loop spin.
      int stdin_fd = input_open && !waiting_ ? STDIN_FILENO : -1;
      PollFor({stdin_fd, windows_.fd(), inbox_.fd()}, 100);
      if (stdin_fd >= 0) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        // PollFor may have returned for another descriptor, and stdin is a blocking one: reading
        // without this check could hang the session while notifications pile up. The end of input
        // also counts as ready, so the read gets to see it.
        if (poll(&p, 1, 0) > 0) {
          char buffer[4096];
          ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer));
          if (n > 0) {
            pending.append(buffer, n);
          } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            // An interrupted or not-yet-ready read is tried again on the next pass; other errors
            // are treated as the end of input.
            input_open = false;
          }
        }
      }
    }
    return exit_code_;
  }

 private:
  // Prints what arrived and handles closed windows; false when the connection is gone.
  bool Pump() {
    // The user closed one of our windows: the browser is told to close before the window it sits
    // in is destroyed.
    for (uint32_t id : windows_.TakeClosed()) {
      host_.CloseBrowser(id);
      windows_.Destroy(id);
    }
    bool disconnected = false;
    // Each notification is printed first, then answered by a rule if one fits, then kept. Keeping
    // it lets a wait succeed on something that arrived before the wait line was read.
    for (auto& n : inbox_.Take(&disconnected)) {
      printer_.Print(n);
      ApplyRules(n);
      unconsumed_.push_back(std::move(n));
      // A long session must not keep everything it ever heard.
      if (unconsumed_.size() > 10000) unconsumed_.pop_front();
    }
    if (disconnected) {
      Error("the connection to TrellExternal was lost");
      return false;
    }
    return true;
  }

  // Answers a decision-request by the session's rules, when one matches.
  void ApplyRules(const trell::Notification& n) {
    // With no rules the request is left to a decision command.
    if (n.type != 148 || rules_.empty()) return;
    // The numbers are read from the fields' text. A missing field counts as 0.
    auto kind = std::strtoul(n.Text("decision").value_or("0").c_str(), nullptr, 10);
    auto request = std::strtoul(n.Text("request_id").value_or("0").c_str(), nullptr, 10);
    auto decision = static_cast<trell::Decision>(kind);
    // Permission requests are matched by the asking origin, the other kinds by the address to be
    // opened or fetched.
    std::string address = n.Text(decision == trell::Decision::kPermission ? "origin" : "url").value_or("");
    auto allow = trellctl::RuleAnswer(rules_, decision, address);
    // An empty result means no rule fits. That differs from a rule that says refuse, which is
    // answered below.
    if (!allow) return;
    // Allowed, a download is saved where the user is asked (as unasked), a new window opens in the
    // asking browser (the session has no window of its own to give it).
    trell::DecisionAnswer answer = !*allow                                   ? trell::DecisionAnswer::kRefuse
                                   : decision == trell::Decision::kDownload  ? trell::DecisionAnswer::kSaveDialog
                                   : decision == trell::Decision::kNewWindow ? trell::DecisionAnswer::kOpenHere
                                                                             : trell::DecisionAnswer::kAllow;
    // The answers picked here need neither a window nor a path, so those arguments are zero and
    // empty. A decision command can give them.
    host_.AnswerDecision(static_cast<uint32_t>(request), answer, 0, 0, "");
  }

  // Searches from the oldest and takes out just the match, so two waits for load-event need two
  // such notifications. Those passed over stay for later waits, even if they came before the
  // match.
  bool Satisfied() {
    for (auto it = unconsumed_.begin(); it != unconsumed_.end(); ++it) {
      if (it->type != waiting_->type) continue;
      bool match = true;
      // A notification that lacks a named field doesn't match. With no conditions the type alone
      // decides.
      for (const auto& [field, value] : waiting_->where) match = match && it->Text(field) == value;
      if (match) {
        unconsumed_.erase(it);
        return true;
      }
    }
    return false;
  }

  void LineError(int line_number, int code, const std::string& message) {
    Error("line " + std::to_string(line_number) + ": " + message);
    if (exit_code_ == kOk) exit_code_ = code;
  }

  // Parses one line and passes it to the Do overload for its command type. A Do that returns false
  // means the connection is gone. An overload that has already reported its own error returns
  // true, or the line would be reported twice.
  void Execute(const std::string& line, int line_number) {
    auto parsed = trellctl::ParseCommand(line);
    if (auto* e = std::get_if<trellctl::ParseError>(&parsed)) {
      LineError(line_number, e->kind == trellctl::ParseError::kUnknownCommand ? kUnknownCommand : kMalformedLine,
                e->message);
      return;
    }
    bool sent = std::visit([&](auto& c) { return Do(c, line_number); }, std::get<trellctl::Command>(parsed));
    if (!sent) LineError(line_number, kFailure, "not sent: the connection is gone");
  }

  // A line without a command does nothing, but it still counts in the line numbers of error
  // messages.
  bool Do(trellctl::EmptyCommand&, int) { return true; }
  bool Do(trellctl::CreateCommand& c, int line_number) {
    trell::Rect rect = c.rect.value_or(trell::Rect{0, 0, 800, 600});
    uint32_t parent;
    if (c.xid) {
      // Checked before anything is sent, so that a wrong XID is reported against its line with
      // status 5. Without a display no XID can be checked, so it is refused as well.
      if (!windows_.display() || !windows_.Exists(*c.xid)) {
        char hex[16];
        std::snprintf(hex, sizeof(hex), "0x%x", *c.xid);
        LineError(line_number, kBadXid,
                  std::string("bad XID ") + hex + ": no such window on the display " +
                      (windows_.display() ? DisplayString(windows_.display()) : "(none)"));
        return true;
      }
      parent = *c.xid;
    } else {
      if (!windows_.display()) {
        LineError(line_number, kFailure, "cannot open the X display for a new window; set DISPLAY");
        return true;
      }
      // The id is being used again: its old window is destroyed first, as Create would replace the
      // map entry and leave that window open with nothing to close it by.
      if (windows_.Owns(c.id)) windows_.Destroy(c.id);
      // The rectangle is held as edges, so the size is their difference: 10,20,810,620 gives a
      // window of 800 by 600. The browser still gets the rectangle as it was written.
      parent = windows_.Create(c.id, rect.right - rect.left, rect.bottom - rect.top, "trellctl " + std::to_string(c.id));
      char hex[16];
      std::snprintf(hex, sizeof(hex), "0x%x", parent);
      Error("window " + std::to_string(c.id) + " is X window " + hex);
    }
    return host_.CreateBrowser({.window_id = c.id, .parent_window = parent, .rect = rect, .url = c.url,
                                .developer = c.dev, .query_function = c.query, .cancel_function = c.cancel});
  }
  bool Do(trellctl::LoadCommand& c, int) { return host_.LoadUrl(c.id, c.url); }
  bool Do(trellctl::RectCommand& c, int) { return host_.SetWindowRect(c.id, c.rect); }
  bool Do(trellctl::NavCommand& c, int) { return host_.Navigate(c.id, c.navigation); }
  bool Do(trellctl::CloseCommand& c, int) {
    bool sent = host_.CloseBrowser(c.id);
    // Our own window stays until the browser in it has gone; X takes it with the connection.
    return sent;
  }
  bool Do(trellctl::CallCommand& c, int) { return host_.CallPageFunction(c.id, c.function, c.argument, c.mode); }
  bool Do(trellctl::EvalCommand& c, int) { return host_.EvaluateScript(c.id, c.request_id, c.world, c.script); }
  bool Do(trellctl::PostCommand& c, int) { return host_.PostMessage(c.id, c.json); }
  // One command type serves six controls. number is the percentage for zoom and on or off for the
  // switches; agent uses text instead. The last line takes whatever is not named above it, so a
  // new control needs its own test before that line.
  bool Do(trellctl::ControlCommand& c, int) {
    bool on = c.number != 0;
    if (c.control == "zoom") return host_.SetZoom(c.id, c.number);
    if (c.control == "agent") return host_.SetUserAgent(c.id, c.text);
    if (c.control == "mute") return host_.SetMuted(c.id, on);
    if (c.control == "visible") return host_.SetVisible(c.id, on);
    if (c.control == "focus") return host_.SetFocus(c.id, on);
    return host_.SetSameOrigin(c.id, on);
  }
  bool Do(trellctl::CaptureCommand& c, int) {
    return c.pdf ? host_.PrintToPdf(c.id, c.request_id, c.path) : host_.Capture(c.id, c.request_id, c.path);
  }
  bool Do(trellctl::KeysCommand& c, int) { return host_.SetAccelerators(c.id, c.accelerators); }
  bool Do(trellctl::DecideCommand& c, int) { return host_.SetDecisions(c.id, c.kinds, c.timeout_ms); }
  bool Do(trellctl::DecisionCommand& c, int) {
    return host_.AnswerDecision(c.request_id, c.answer, c.window, c.parent, c.path);
  }
  // Nothing is sent: the rule is kept here and used by ApplyRules on requests printed from now on.
  // New rules go to the end, and since the first match decides, a later rule can't override an
  // earlier one.
  bool Do(trellctl::RuleCommand& c, int) {
    rules_.push_back(c);
    return true;
  }
  bool Do(trellctl::PlaceFocusCommand& c, int) {
    // Focus enters as it would by keyboard: going forward reaches the first element, going
    // backward the last.
    return host_.PlaceFocus(c.id, c.first ? trell::FocusDirection::kForward : trell::FocusDirection::kBackward);
  }
  bool Do(trellctl::FindCommand& c, int) { return host_.FindInPage(c.id, c.request_id, c.options, c.text); }
  bool Do(trellctl::RespondCommand& c, int) {
    // Both the respond and the fail command arrive here. For a failure, body carries the reason
    // and error the code; status and content type are unused.
    if (c.fail) return host_.FailResource(c.request_id, c.error, c.body);
    return host_.RespondResource(c.request_id, c.status, {{"Content-Type", c.content_type}}, c.body);
  }
  bool Do(trellctl::AnswerCommand& c, int) {
    return c.refuse ? host_.RefusePageRequest(c.id, c.request_id, c.text)
                    : host_.AnswerPageRequest(c.id, c.request_id, c.text);
  }
  bool Do(trellctl::OriginsCommand& c, int) { return host_.SetMessageOrigins(c.id, c.rule, c.origins); }
  bool Do(trellctl::SchemeCommand& c, int) {
    return c.answering ? host_.RegisterAnsweringScheme(c.scheme, c.domain) : host_.RegisterScheme(c.scheme, c.domain);
  }
  bool Do(trellctl::CookieGetCommand& c, int) { return host_.QueryCookie(c.query); }
  bool Do(trellctl::CookieSetCommand& c, int) { return host_.StoreCookie(c.store); }
  // Doesn't block by itself: it sets waiting_, and Run does the waiting between polls so that
  // printing goes on. Going through duration<double> keeps fractions, so 0.5 seconds is a deadline
  // 500 ms away. A notification already kept can meet the wait on the next pass.
  bool Do(trellctl::WaitCommand& c, int line_number) {
    waiting_ = c;
    wait_line_ = line_number;
    wait_deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c.seconds));
    return true;
  }

  trell::Host& host_;
  Inbox& inbox_;
  Windows& windows_;
  Printer printer_;
  // Notifications that no wait has taken, oldest first; Pump limits their number.
  std::deque<trell::Notification> unconsumed_;
  std::vector<trellctl::RuleCommand> rules_;
  // While this is set, no input is read and no command runs. wait_line_ and wait_deadline_ have
  // meaning only then.
  std::optional<trellctl::WaitCommand> waiting_;
  int wait_line_ = 0;
  Clock::time_point wait_deadline_;
  int exit_code_ = kOk;
};

int RunSession(const Global& global, std::vector<std::string> args) {
  bool start = false;
  // Limits the connecting, including the start of the program. The wait command has its own time.
  double timeout = 30;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      std::fputs(kSessionHelp, stdout);
      return kOk;
    } else if (args[i] == "--start") {
      start = true;
    } else if (args[i] == "--timeout" && i + 1 < args.size() && std::atof(args[i + 1].c_str()) > 0) {
      // The condition above has already found a positive number here. Zero, a negative value or a
      // word ends in the usage error.
      timeout = std::atof(args[++i].c_str());
    } else {
      Error("session: unexpected '" + args[i] + "'");
      std::fputs(kSessionHelp, stderr);
      return kUsage;
    }
  }
  // Windows are optional: a session that only names no window needs no display.
  Windows windows;
  // The result is not needed: without a display the session still runs, and the create lines that
  // need one report it themselves.
  if (std::getenv("DISPLAY")) windows.Open();
  InstallSignals();
  Inbox inbox;
  auto host = MakeHost(global, start,
                       std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(timeout)),
                       inbox);
  if (int code = Connect(*host)) return code;
  Session session(global, *host, inbox, windows);
  int code = session.Run();
  host->Disconnect();
  return code;
}

// A runtime folder of the shot's own: the program it starts listens there, apart from any other.
std::string PrivateRuntimeFolder() {
  const char* base = std::getenv("XDG_RUNTIME_DIR");
  // Falls back to /tmp when the variable is unset, empty or names a folder that can't be written.
  // mkdtemp replaces the XXXXXX inside the string's own buffer and makes the folder for this user
  // alone, so pattern holds the real path afterwards. An empty result means failure.
  std::string pattern = std::string(base && *base && access(base, W_OK) == 0 ? base : "/tmp") + "/trellctl-shot-XXXXXX";
  return mkdtemp(pattern.data()) ? pattern : "";
}

// The page as the engine paints it when asked, not the newest picture the host was sent: that one
// may still be on its way behind the page's own news (its title, its load), and show an older
// state of the page or none.
int WriteShot(trell::Host& host, uint32_t window_id, const std::string& out, int width, int height,
              Clock::time_point end) {
  // Shared with the answer's callback, which may come after a stop has ended the wait.
  auto promise = std::make_shared<std::promise<trell::Answer<trell::CaptureResult>>>();
  // Taken before Capture is called, because after that the callback may fill the promise at any
  // moment from another thread.
  std::future<trell::Answer<trell::CaptureResult>> answer = promise->get_future();
  // The picture gets what is left of the shot's whole time: a page that took 45 of 60 seconds
  // leaves 15. Past the deadline this is negative, and the max below turns it into 1 ms.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  host.Capture(
      window_id, 1, "", [promise](const trell::Answer<trell::CaptureResult>& a) { promise->set_value(a); },
      std::max(left, std::chrono::milliseconds(1)));
  // Waits in steps of 50 ms because a signal doesn't wake a future. There is no deadline in the
  // loop: it counts on the timeout given to Capture to bring an answer.
  while (!g_stop && answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
  }
  if (g_stop) {
    Error("shot: stopped");
    return kFailure;
  }
  const trell::Answer<trell::CaptureResult> got = answer.get();
  if (!got.answered()) {
    Error(got.status == trell::AnswerStatus::kTimedOut ? "shot: the page's picture did not come within the time"
                                                       : "shot: the connection to TrellExternal was lost");
    return got.status == trell::AnswerStatus::kTimedOut ? kWaitTimedOut : kFailure;
  }
  // An answer came, but it reports a failure; text then holds the reason. When the status is 0,
  // the same field holds the picture in base64.
  if (got.value.status != 0) {
    Error("shot: no picture of the page: " + got.value.text);
    return kFailure;
  }
  const std::string png = trell::FromBase64(got.value.text);
  uint32_t png_width = 0, png_height = 0;
  if (!trellctl::PngSize(png, &png_width, &png_height)) {
    Error("shot: the program's picture is no PNG");
    return kFailure;
  }
  // The sizes are in real pixels, already multiplied by the scale: 1280x720 at scale 2 must give
  // 2560x1440.
  if (png_width != static_cast<uint32_t>(width) || png_height != static_cast<uint32_t>(height)) {
    Error("shot: the page was drawn at " + std::to_string(png_width) + "x" + std::to_string(png_height) + ", not " +
          std::to_string(width) + "x" + std::to_string(height));
    return kFailure;
  }
  std::string error;
  // The write comes after all the checks, so a missing or wrong picture doesn't touch a file
  // already at that path.
  if (!trellctl::WriteFileBytes(out, png, &error)) {
    Error("shot: " + error);
    return kFailure;
  }
  return kOk;
}

// Takes one picture with a program of its own: sets up a private environment, starts the program,
// waits until the page has loaded and drawn, has WriteShot fetch the picture, then ends the
// program and removes the folder. Once the host has been asked to connect, failures are kept in
// code instead of returned, so the cleanup at the end still runs.
int RunShot(const Global& global, std::vector<std::string> args) {
  std::string url, out, size = "1280x720";
  int scale = 1;
  double timeout = 60;
  for (size_t i = 0; i < args.size(); ++i) {
    char extra;
    if (args[i] == "--help" || args[i] == "-h") {
      std::fputs(kShotHelp, stdout);
      return kOk;
    } else if (args[i] == "--size" && i + 1 < args.size()) {
      size = args[++i];
    } else if (args[i] == "--scale" && i + 1 < args.size() &&
               std::sscanf(args[i + 1].c_str(), "%d%c", &scale, &extra) == 1 && (scale == 1 || scale == 2)) {
      // The condition has already stored the value in scale; this steps over it. Trailing
      // characters are refused by the same %c trick as for the size.
      ++i;
    } else if (args[i] == "--timeout" && i + 1 < args.size() &&
               std::sscanf(args[i + 1].c_str(), "%lf%c", &timeout, &extra) == 1 && timeout > 0) {
      ++i;
    } else if (args[i].rfind("--", 0) != 0 && url.empty()) {
      url = args[i];
    } else if (args[i].rfind("--", 0) != 0 && out.empty()) {
      out = args[i];
    } else {
      // A bad --scale value also ends here, as the condition above didn't accept it, so the
      // message adds what is allowed.
      Error("shot: unexpected '" + args[i] + "'" + (args[i] == "--scale" ? " (the scale is 1 or 2)" : ""));
      std::fputs(kShotHelp, stderr);
      return kUsage;
    }
  }
  int width = 0, height = 0;
  char extra;
  // The limit of 16384 is on logical pixels. At scale 2 the picture may have up to 32768 pixels a
  // side.
  if (url.empty() || out.empty() || std::sscanf(size.c_str(), "%dx%d%c", &width, &height, &extra) != 2 || width <= 0 ||
      height <= 0 || width > 16384 || height > 16384) {
    Error(url.empty() ? "shot: URL missing" : out.empty() ? "shot: the PNG's path missing" : "shot: bad --size '" + size + "': expected WxH");
    std::fputs(kShotHelp, stderr);
    return kUsage;
  }
  const std::string runtime = PrivateRuntimeFolder();
  if (runtime.empty()) {
    Error("shot: cannot make a runtime folder of its own");
    return kFailure;
  }
  // The program draws off-screen: it needs no display, and takes none of the caller's.
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  InstallSignals();

  // What the callbacks have learned, shared between the connection's thread and this one and
  // guarded by lock. It is declared before the host, so it is still there when the host and its
  // callbacks go.
  struct Outcome {
    std::mutex lock;
    std::condition_variable changed;
    bool loaded = false, painted = false, lost = false;
    int32_t error = 0;
  } outcome;
  // Makes the change and the wake-up under one lock, so the waiting loop can't miss a change
  // between its test and its sleep. Callbacks use this rather than touching outcome directly.
  auto note = [&outcome](auto&& change) {
    std::lock_guard<std::mutex> hold(outcome.lock);
    change();
    outcome.changed.notify_all();
  };
  // Once loaded, the page says (through its title) when two of its frames have gone by: what it
  // draws for its load (and its first animation frames) is in place by then.
  static const std::string kPaintedMark = "\u2063trellctl-shot-painted";
  // One deadline covers connecting, loading, drawing and the picture. Working in milliseconds
  // keeps fractions: 2.5 seconds becomes 2500.
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(timeout * 1000));
  trell::HostOptions options;
  options.launch = true;
  options.program = global.program;
  options.program_args = {"--off-screen-rendering-enabled"};
  options.timeout = std::chrono::milliseconds(static_cast<int64_t>(timeout * 1000));
  options.restore_after_crash = false;
  trell::Host host(options);
  constexpr uint32_t kWindowId = 1;
  host.OnLoadEvent([&](const trell::LoadEvent& e) {
    if (e.window_id != kWindowId || !e.finished()) return;
    // A failure stands (the error page that follows it loads well); a load given up for another
    // (-3: the page went on elsewhere) is none.
    constexpr int32_t kAborted = -3;
    note([&] {
      // Set for failed loads too, so the wait below can end and report the error instead of
      // running to its timeout.
      outcome.loaded = true;
      // A later success doesn't reset the code: after a failure of -105, the error page's own 0
      // leaves -105 in place.
      if (e.error_code != 0 && e.error_code != kAborted) outcome.error = e.error_code;
    });
    // Callbacks of requestAnimationFrame run before their frame is drawn. The inner one therefore
    // runs when the frame after the first begins, with the first already passed. The closing 1
    // gives the script a plain value as its result. Setting the title is how the page reports
    // back, picked up by the handler below.
    host.EvaluateScript(kWindowId, 1, "trellctl",
                        "requestAnimationFrame(() => requestAnimationFrame(() => { document.title = '" + kPaintedMark +
                            "'; })); 1");
  });
  host.OnTitleChanged([&](const trell::TitleChanged& e) {
    if (e.window_id == kWindowId && e.title == kPaintedMark) note([&] { outcome.painted = true; });
  });
  // Each picture is given back once this returns: a window whose pictures are held draws no more,
  // and its page's frames may wait on that.
  host.OnPicture([](const trell::Picture&) {});
  host.OnDisconnected([&] { note([&] { outcome.lost = true; }); });
  int code = Connect(host);
  if (code == kOk && !host.CreateOffScreenBrowser({.window_id = kWindowId, .width = static_cast<uint32_t>(width),
                                                   .height = static_cast<uint32_t>(height),
                                                   .scale = static_cast<uint32_t>(scale), .url = url})) {
    Error("shot: the program took no browser");
    code = kFailure;
  }
  if (code == kOk) {
    std::unique_lock<std::mutex> hold(outcome.lock);
    // Changes wake the wait at once; the 50 ms steps are for signals and the deadline, which don't
    // notify. A failed load also waits for the mark, which its error page sets.
    while (!g_stop && !outcome.lost && !(outcome.loaded && outcome.painted) && Clock::now() < end) {
      outcome.changed.wait_for(hold, std::chrono::milliseconds(50));
    }
    // The order picks the most telling reason: a lost connection first, then an unfinished page,
    // and a load error only once the page is complete.
    if (outcome.lost) {
      Error("shot: the connection to TrellExternal was lost");
      code = kFailure;
    } else if (!outcome.loaded || !outcome.painted) {
      Error(g_stop ? "shot: stopped" : "shot: the page did not load and draw within the time");
      code = g_stop ? kFailure : kWaitTimedOut;
    } else if (outcome.error != 0) {
      Error("shot: the page did not load (error " + std::to_string(outcome.error) + ")");
      code = kFailure;
    }
  }
  // The size is passed in real pixels, the form in which WriteShot compares it with the PNG.
  if (code == kOk) code = WriteShot(host, kWindowId, out, width * scale, height * scale, end);
  // The program ends with its last browser; it is this shot's own, so it is ended if it lingers.
  host.CloseBrowser(kWindowId);
  // A pid of 0 or less must not reach kill, where it would mean a whole group of processes. The
  // program gets 10 seconds to end by itself and 10 more after SIGTERM.
  if (host.program_pid() > 0 && !host.WaitProgramExit(std::chrono::seconds(10))) {
    kill(host.program_pid(), SIGTERM);
    host.WaitProgramExit(std::chrono::seconds(10));
  }
  host.Disconnect();
  std::error_code ignored;
  // Comes after the program's end, since the folder is where it keeps its socket. A failure to
  // remove it doesn't change the shot's result.
  std::filesystem::remove_all(runtime, ignored);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  Global global;
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t i = 0;
  // Reads the global options before the verb; the first other word ends the loop and is taken as
  // the verb. A --program with no value after it also stops here and is then reported as an
  // unknown verb.
  for (; i < args.size(); ++i) {
    if (args[i] == "--json") {
      global.json = true;
    } else if (args[i] == "--text") {
      global.json = false;
    } else if (args[i] == "--program" && i + 1 < args.size()) {
      global.program = args[++i];
    } else {
      break;
    }
  }
  if (i >= args.size() || args[i] == "--help" || args[i] == "-h") {
    // Help that was asked for goes to stdout with status 0. With no verb the same text is an error
    // message, on stderr with status 2.
    std::fputs(kMainHelp, i >= args.size() ? stderr : stdout);
    return i >= args.size() ? kUsage : kOk;
  }
  std::string verb = args[i];
  std::vector<std::string> rest(args.begin() + i + 1, args.end());
  // Global options may also follow the verb.
  for (size_t j = 0; j < rest.size();) {
    if (rest[j] == "--json" || rest[j] == "--text") {
      global.json = rest[j] == "--json";
      rest.erase(rest.begin() + j);
    } else if (rest[j] == "--program" && j + 1 < rest.size()) {
      global.program = rest[j + 1];
      rest.erase(rest.begin() + j, rest.begin() + j + 2);
    } else {
      ++j;
    }
  }
  if (verb == "help") {
    std::string which = rest.empty() ? "" : rest[0];
    // An unknown name gets the main help, and the status is 0 all the same.
    std::fputs(which == "open"      ? kOpenHelp
               : which == "session" ? kSessionHelp
               : which == "watch"   ? kWatchHelp
               : which == "shot"    ? kShotHelp
                                    : kMainHelp,
               stdout);
    return kOk;
  }
  if (verb == "open") return RunOpen(global, rest);
  if (verb == "session") return RunSession(global, rest);
  if (verb == "watch") return RunWatch(global, rest);
  if (verb == "shot") return RunShot(global, rest);
  // Reached when no verb matched; the help on stderr lists the ones there are.
  Error("unknown verb '" + verb + "'");
  std::fputs(kMainHelp, stderr);
  return kUsage;
}
