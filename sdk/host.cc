#include "trell/host.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <tuple>

#include "platform/cache_dir.h"
#include "platform/runtime_dir.h"
#include "sdk/pending_answers.h"
#include "sdk/pictures.h"
#include "zkcipc/host_frame.h"
#include "zkcipc/zkcipc.h"

extern char** environ;

// The public header spells the name so that it stands alone; it is the protocol's.
static_assert(hostframe::IsPipeName(trell::kDefaultPipeName));

namespace trell {

using hostframe::Field;
using hostframe::FrameReader;
using hostframe::FrameWriter;

std::string_view ToString(ConnectStatus status) {
  switch (status) {
    case ConnectStatus::kConnected: return "connected";
    case ConnectStatus::kNotRunning: return "not running";
    case ConnectStatus::kRefused: return "connection refused";
    case ConnectStatus::kProgramNotFound: return "program not found";
    case ConnectStatus::kLaunchFailed: return "launch failed";
    case ConnectStatus::kTimedOut: return "timed out";
    case ConnectStatus::kFailed: return "failed";
  }
  return "failed";
}

// NotificationCallbacks, a reader per notification struct, DispatchTyped and the field-taking commands' frames,
// from the declaration.
#include "sdk/host_notifications.inc"

namespace {

struct Callbacks {
  NotificationCallbacks typed;
  std::function<void(const Notification&)> notification;
  std::function<void()> disconnected;
  std::function<void(const Restored&)> restored;
  std::function<void(const Picture&)> picture;
};

// How long a frame notice waits for its pool, which comes over the frame socket, not the link.
constexpr std::chrono::milliseconds kPoolWait{5000};

// The program's single-instance lock in the runtime folder, and what a start that finds it held
// exits with (main's -1).
constexpr char kInstanceLockName[] = "APP_TRELLEXTERNALqz_vx_global_only_mutex";
constexpr int kAlreadyRunningExit = 255;

// How long a drop waits for the sends under way to be recorded.
constexpr std::chrono::seconds kSendRecordWait{5};
// Sends of this thread under way: a drop seen inside one (its write failed) does not wait for it.
thread_local int tls_sends_in_flight = 0;

// A program that ends again soon after each time it is brought back (a page that ends it, opened
// again by every restore) is brought back a few times, each later than the last, and then left.
constexpr int kRestoreRounds = 5;
constexpr std::chrono::milliseconds kFirstRestoreDelay{250};
// A connection that served this long ended for a reason of its own: the count begins again.
constexpr std::chrono::seconds kSteadyConnection{60};

// The process holding the program's instance lock (the program serving the socket, or one about to):
// its pid, 0 when nobody holds it, -1 when that cannot be told.
int InstanceLockHolder() {
  std::string path = platform::RuntimePath(kInstanceLockName);
  struct stat st;
  if (path.empty()) return -1;
  if (stat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
  FILE* locks = std::fopen("/proc/locks", "re");
  if (!locks) return -1;
  int holder = 0;
  char line[256];
  while (holder == 0 && std::fgets(line, sizeof(line), locks)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 00:1f:5678 0 EOF"; a waiter's line has "->" where FLOCK is.
    char kind[16] = {};
    int pid = 0;
    unsigned major_number = 0, minor_number = 0;
    unsigned long inode = 0;
    if (std::sscanf(line, "%*d: %15s %*s %*s %d %x:%x:%lu", kind, &pid, &major_number, &minor_number, &inode) == 5 &&
        std::strcmp(kind, "FLOCK") == 0 && inode == st.st_ino && major_number == major(st.st_dev) &&
        minor_number == minor(st.st_dev)) {
      holder = pid > 0 ? pid : -1;
    }
  }
  std::fclose(locks);
  return holder;
}

FrameWriter CreateBrowserFrame(const CreateBrowserParams& p) {
  FrameWriter f(hostframe::kCreateBrowser);
  f.Set(Field::kWindowId, p.window_id).Set(Field::kParentWindow, p.parent_window);
  f.Set(Field::kLeft, p.rect.left).Set(Field::kTop, p.rect.top).Set(Field::kRight, p.rect.right);
  f.Set(Field::kBottom, p.rect.bottom).Set(Field::kDeveloperLock, p.developer ? 0 : 1);
  f.SetText(Field::kUrl, p.url).SetText(Field::kQueryFunction, p.query_function);
  f.SetText(Field::kCancelFunction, p.cancel_function);
  return f;
}

FrameWriter QueryCookieFrame(const CookieQuery& q) {
  FrameWriter f(hostframe::kQueryCookie);
  f.SetText(Field::kDomain, q.domain).SetText(Field::kName, q.name).Set(Field::kSecure, q.secure ? 1 : 0);
  f.Set(Field::kRequestId, q.request_id);
  return f;
}

FrameWriter StoreCookieFrame(const CookieStore& s) {
  FrameWriter f(hostframe::kStoreCookie);
  f.SetText(Field::kDomain, s.domain).SetText(Field::kName, s.name).SetText(Field::kValue, s.value);
  f.SetText(Field::kPath, s.path).Set(Field::kSecure, s.secure ? 1 : 0).Set(Field::kHttpOnly, s.http_only ? 1 : 0);
  f.Set(Field::kHasExpires, s.expires ? 1 : 0).Set(Field::kExpires, s.expires.value_or(0));
  f.Set(Field::kRequestId, s.request_id);
  return f;
}

// A pending answer's handler that gives the asker the typed answer.
template <typename T>
PendingAnswers::Handler AnswerAs(std::function<void(const Answer<T>&)> on_answer,
                                 T (*read)(const hostframe::FrameReader&, const std::string*)) {
  return [on_answer = std::move(on_answer), read](AnswerStatus status, const FrameReader* frame,
                                                  const std::string* joined) {
    if (on_answer) on_answer(Answer<T>{status, frame ? read(*frame, joined) : T{}});
  };
}

std::string SelfDirectory() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return {};
  std::string path(buffer, n);
  return path.substr(0, path.find_last_of('/') + 1);
}

bool IsExecutable(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The program's log: appended to across runs, and begun again (the earlier one kept as .1) once it
// has grown past this at a launch.
constexpr off_t kProgramLogLimit = 4 << 20;

std::string ProgramLogPath(const std::string& program) {
  char resolved[PATH_MAX];
  // The program finds its cache folder from its own resolved path; so must we.
  std::string path = realpath(program.c_str(), resolved) ? resolved : program;
  return platform::CacheDirectory(path.substr(0, path.find_last_of('/') + 1)) + platform::kProgramLogName;
}

// Never through a link, and readable by nobody else: pages' console output and addresses land here.
int OpenProgramLog(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kProgramLogLimit) {
    rename(path.c_str(), (path + ".1").c_str());
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  // A host started without standard streams would get one of 0-2 here, which the child's own
  // streams are about to replace: the log is kept clear of them.
  if (fd >= 0 && fd <= 2) {
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    fd = moved;
  }
  return fd;
}


}  // namespace

// One zkcipc client per connection attempt; its callbacks land here and go to the host.
class Link : public NS_IPC::INamePipeClitEvent {
 public:
  explicit Link(Host::Impl* impl) : impl_(impl) {}
  void OnConnected() override;
  void OnDisconnected() override;
  int OnDataSent(const char*, uint32_t) override { return 1; }
  uint32_t OnDataReceived(const char* data, uint32_t count) override;

 private:
  Host::Impl* impl_;
};

class Host::Impl {
 public:
  explicit Impl(HostOptions options) : options_(std::move(options)) {}
  ~Impl();

  ConnectStatus Connect();
  void Disconnect();
  // A replay is the restore's own: it goes while other commands are held off, and is not
  // remembered again.
  bool Send(std::span<const uint8_t> bytes, bool replay = false);
  // Sends a text of a pieced frame in as many frames as it takes, one after the other.
  bool SendPieces(FrameWriter head, std::string_view text);
  // Sends a command that has an answer and pairs the answer to `handler`.
  void Ask(FrameWriter command, std::chrono::milliseconds timeout, PendingAnswers::Handler handler);
  std::string FindProgram() const;

  void HandleConnected(Link* link);
  void HandleDisconnected(Link* link);
  void Dispatch(std::span<const uint8_t> frame);

  bool connected() const {
    std::lock_guard<std::mutex> lock(state_lock_);
    return socket_connected_ && !restoring_;
  }
  std::string error() const {
    std::lock_guard<std::mutex> lock(state_lock_);
    return error_;
  }
  std::string socket_path() const { return platform::RuntimePath(options_.pipe_name); }
  int program_pid() const {
    std::lock_guard<std::mutex> lock(state_lock_);
    return program_pid_;
  }
  std::string program_log() const {
    std::lock_guard<std::mutex> lock(state_lock_);
    return program_log_;
  }
  std::optional<int> WaitProgramExit(std::chrono::milliseconds timeout);

  template <typename F>
  void SetCallback(F Callbacks::*member, F callback) {
    std::lock_guard<std::mutex> lock(callback_lock_);
    callbacks_.*member = std::move(callback);
  }
  template <typename F>
  void SetTyped(F NotificationCallbacks::*member, F callback) {
    std::lock_guard<std::mutex> lock(callback_lock_);
    callbacks_.typed.*member = std::move(callback);
  }

 private:
  template <typename F, typename... Args>
  void Call(F Callbacks::*member, const Args&... args) {
    F callback;
    {
      std::lock_guard<std::mutex> lock(callback_lock_);
      callback = callbacks_.*member;
    }
    if (callback) callback(args...);
  }
  ConnectStatus Fail(ConnectStatus status, std::string message) {
    std::lock_guard<std::mutex> lock(state_lock_);
    error_ = std::move(message);
    return status;
  }
  ConnectStatus ConnectLocked(bool restore);
  // Quiet: a connection given up while connecting, which the host never heard of as made.
  void DisconnectClient(bool quiet = false);
  ConnectStatus Launch(const std::string& program);
  void ReapRetired();
  // With the state lock held.
  void ReapStrays() {
    std::erase_if(strays_, [](int stray) { return waitpid(stray, nullptr, WNOHANG) != 0; });
  }
  void Remember(const FrameReader& command);
  void WaitForSends();
  // Counts a send from before its write until what it sent is recorded.
  class SendInFlight {
   public:
    explicit SendInFlight(Impl& impl) : impl_(impl) {
      std::lock_guard<std::mutex> lock(impl_.sends_lock_);
      ++impl_.sends_in_flight_;
      ++tls_sends_in_flight;
    }
    ~SendInFlight() {
      {
        std::lock_guard<std::mutex> lock(impl_.sends_lock_);
        --impl_.sends_in_flight_;
        --tls_sends_in_flight;
      }
      impl_.sends_done_.notify_all();
    }

   private:
    Impl& impl_;
  };
  void Learn(uint32_t window_id, const std::string& url);
  void Forget();
  bool HasBrowsers();
  void RequestRestore();
  void RestoreLoop();
  std::optional<Restored> FinishRestore(uint32_t connection_id);
  bool OnClientThread() const {
    std::lock_guard<std::mutex> lock(state_lock_);
    return client_thread_ == std::this_thread::get_id();
  }

  const HostOptions options_;
  // Serialises connecting and disconnecting, the restore's included.
  std::recursive_mutex connect_lock_;
  // Shared while a send uses the client, exclusive while the client is replaced.
  std::shared_mutex client_lock_;
  INamedPipe* client_ = nullptr;
  std::unique_ptr<Link> link_;

  mutable std::mutex state_lock_;
  std::condition_variable state_changed_;
  bool socket_connected_ = false;
  std::thread::id client_thread_;
  std::string error_;
  int program_pid_ = -1;
  bool program_reaped_ = false;
  std::string program_log_;
  // Clients disconnected on their own thread wait here to be released from another one.
  std::vector<std::pair<INamedPipe*, std::unique_ptr<Link>>> retired_;
  // Set by Disconnect, cleared by Connect: a host that let go of its browsers gets none back.
  bool host_disconnected_ = false;
  // From the drop until the browsers were asked for again on a new connection, or the restore
  // failed or was called off; other commands fail meanwhile.
  bool restoring_ = false;
  bool restore_requested_ = false;
  bool closing_ = false;
  bool quiet_disconnect_ = false;
  bool connecting_ = false;
  uint64_t link_drops_ = 0;
  // Rounds of getting the program back since the host last connected, or a connection last lasted.
  int restore_rounds_ = 0;
  std::chrono::steady_clock::time_point connected_at_;
  std::thread restorer_;
  // Starts of ours that lost the instance lock, to be reaped once they have ended.
  std::vector<int> strays_;

  // What a restore creates again: the open browsers as they last were, and the scheme pairs.
  std::mutex record_lock_;
  std::vector<CreateBrowserParams> browsers_;
  // (register-scheme or register-answering-scheme, scheme, domain), in the order first sent.
  std::vector<std::tuple<uint32_t, std::string, std::string>> schemes_;

  std::mutex callback_lock_;
  Callbacks callbacks_;

  // Off-screen pictures, on the connection's thread: the connection's frame socket as the program
  // named it (connected once pictures are asked for), and the pools mapped from it.
  void HandlePicture(const FrameReader& f);
  std::mutex pictures_lock_;  // a link that is going may still be dispatching as the next begins
  std::string frame_socket_path_, frame_socket_token_;
  PictureReceiver pictures_;

  // One text's pieces go out together: another thread's pieces for the same browser in between
  // would be joined into it.
  std::mutex pieces_lock_;
  // The pieces so far of notifications that come in pieces (a page's message), by type, window and
  // request id; read on the connection's thread.
  std::mutex joining_lock_;
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, std::string> joining_;

  std::mutex sends_lock_;
  std::condition_variable sends_done_;
  int sends_in_flight_ = 0;

  // Last, so that its timer is gone before anything its handlers could reach.
  PendingAnswers pending_;
};

void Link::OnConnected() { impl_->HandleConnected(this); }
void Link::OnDisconnected() { impl_->HandleDisconnected(this); }

uint32_t Link::OnDataReceived(const char* data, uint32_t count) {
  return static_cast<uint32_t>(hostframe::ScanFrames(reinterpret_cast<const uint8_t*>(data), count,
                                                    [this](std::span<const uint8_t> frame) { impl_->Dispatch(frame); }));
}

void Host::Impl::HandleConnected(Link* link) {
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    if (link != link_.get()) return;
    socket_connected_ = true;
    client_thread_ = std::this_thread::get_id();
    connected_at_ = std::chrono::steady_clock::now();
  }
  state_changed_.notify_all();
}

void Host::Impl::HandleDisconnected(Link* link) {
  // A command that went out just before the drop (a close of the last browser, after which the
  // program ends) is recorded before the drop is judged, or the host would restore for nothing.
  bool judged;
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    judged = link == link_.get() && socket_connected_ && !quiet_disconnect_ && !connecting_ && !restoring_;
  }
  if (judged) WaitForSends();
  bool restore = false;
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    if (link != link_.get() || !socket_connected_) return;
    socket_connected_ = false;
    ++link_drops_;
    // Lost while still being made (a dying program's socket still takes connections): the connect
    // under way sees it; nobody was told of this connection.
    if (quiet_disconnect_ || connecting_) {
      state_changed_.notify_all();
      return;
    }
    // Lost before its greeting, during a restore: the restore goes on, the host heard of its loss.
    if (restoring_) {
      restore_requested_ = true;
      state_changed_.notify_all();
      return;
    }
    // A host with no browser open has nothing to get back, and cannot tell a crash from the program
    // ending as it does once its last browser closed: it is not started again for nobody.
    restore = options_.restore_after_crash && !host_disconnected_ && !closing_ && HasBrowsers();
    restoring_ = restore;
    if (std::chrono::steady_clock::now() - connected_at_ >= kSteadyConnection) restore_rounds_ = 0;
  }
  if (!restore) Forget();
  state_changed_.notify_all();
  // Whatever was asked on this connection is answered on none: a restore's connection is new.
  pending_.EndAll(AnswerStatus::kDisconnected);
  Call(&Callbacks::disconnected);
  // After the callback, so that the host hears of the loss before anything of the restore.
  if (restore) RequestRestore();
}

void Host::Impl::Dispatch(std::span<const uint8_t> frame) {
  FrameReader f(frame);
  // The greeting of a connection made during a restore: the browsers go out again before any
  // callback, so that callbacks find the host whole.
  std::optional<Restored> restored;
  if (f.type() == hostframe::kConnected) restored = FinishRestore(f.connection_id());
  if (f.type() == hostframe::kConnected || f.type() == hostframe::kFrameSocket || f.type() == hostframe::kOffScreenFrame ||
      f.type() == hostframe::kOffScreenPopupFrame || f.type() == hostframe::kOffScreenCursor) {
    HandlePicture(f);
  }
  {
    std::function<void(const Notification&)> any;
    {
      std::lock_guard<std::mutex> lock(callback_lock_);
      any = callbacks_.notification;
    }
    if (any) any(Describe(frame));
  }
  // Where the program says a browser is: an address change, or a load that finished well (a failed
  // one may be an abandoned one).
  if (f.type() == hostframe::kAddressChanged ||
      (f.type() == hostframe::kLoadEvent && f.Get(Field::kLoadPhase) == 1 && f.Get(Field::kErrorCode) == 0)) {
    Learn(f.GetU32(Field::kWindowId), f.GetText(Field::kUrl));
  }
  // A notification in pieces (not an answer: those are joined for their asker) is heard whole, once.
  std::string whole;
  const hostframe::FrameLayout* layout = f.layout();
  bool typed = true;
  if (f.type() == hostframe::kConnected) {
    // A new connection: what an earlier one left half sent is not the start of anything now.
    std::lock_guard<std::mutex> lock(joining_lock_);
    joining_.clear();
  }
  if (layout && layout->pieced && !layout->answers) {
    std::lock_guard<std::mutex> lock(joining_lock_);
    auto key = std::make_tuple(f.type(), f.GetU32(Field::kWindowId), f.GetU32(Field::kRequestId));
    std::string& so_far = joining_[key];
    so_far += f.GetText(layout->piece_text);
    if (f.Get(layout->piece_more) != 0) {
      typed = false;
    } else {
      whole = std::move(so_far);
      joining_.erase(key);
    }
  }
  if (typed) {
    DispatchTyped(
        f,
        [this]<typename F>(F NotificationCallbacks::*member) {
          std::lock_guard<std::mutex> lock(callback_lock_);
          return callbacks_.typed.*member;
        },
        layout && layout->pieced && !layout->answers ? &whole : nullptr);
  }
  if (restored) Call(&Callbacks::restored, *restored);
  pending_.Answer(f);
}

void Host::Impl::HandlePicture(const FrameReader& f) {
  std::lock_guard<std::mutex> hold(pictures_lock_);
  if (f.type() == hostframe::kConnected) {
    // A new connection has a frame socket of its own, and pools anew.
    pictures_.Reset();
    frame_socket_path_.clear();
    frame_socket_token_.clear();
    return;
  }
  if (f.type() == hostframe::kFrameSocket) {
    pictures_.Reset();
    frame_socket_path_ = f.GetText(Field::kPath);
    frame_socket_token_ = f.GetText(Field::kToken);
  }
  std::function<void(const Picture&)> on_picture;
  {
    std::lock_guard<std::mutex> lock(callback_lock_);
    on_picture = callbacks_.picture;
  }
  // Without OnPicture the host reads its frames itself (OnOffScreenFrame), and gives them back.
  if (!on_picture || frame_socket_path_.empty()) return;
  // Connected on the first need, and again after a socket that broke (the program takes a new
  // one with the same token once the old one is closed); the frames in between come anew.
  if (!pictures_.connected()) pictures_.Connect(frame_socket_path_, frame_socket_token_);
  if (f.type() == hostframe::kFrameSocket) return;
  pictures_.Read(f, kPoolWait, on_picture);
  // Read or not, the buffer goes back: the browser draws nothing new until it has.
  if (f.Get(Field::kBuffer) != 0) Send(MakeReleaseFrameFrame(f.GetU32(Field::kWindowId), f.Get(Field::kBuffer)).bytes());
}

bool Host::Impl::SendPieces(FrameWriter head, std::string_view text) {
  const hostframe::FrameLayout& layout = *FrameReader(head.bytes()).layout();
  std::lock_guard<std::mutex> together(pieces_lock_);
  size_t sent = 0;
  do {
    size_t end = hostframe::PieceEnd(layout, text, sent);
    FrameWriter piece = head;
    piece.Set(layout.piece_more, end < text.size() ? 1 : 0);
    piece.SetText(layout.piece_text, text.substr(sent, end - sent));
    if (!Send(piece.bytes())) return false;
    sent = end;
  } while (sent < text.size());
  return true;
}

void Host::Impl::Ask(FrameWriter command, std::chrono::milliseconds timeout, PendingAnswers::Handler handler) {
  FrameReader request(command.bytes());
  const hostframe::FrameLayout* answer = hostframe::FindAnswer(request.type());
  if (!answer) {
    handler(AnswerStatus::kNotSent, nullptr, nullptr);
    return;
  }
  uint32_t id = request.GetU32(Field::kRequestId);
  if (id == 0) {
    id = pending_.NextId();
    command.Set(Field::kRequestId, id);
  }
  // Awaited before it goes: the answer may come before Send returns.
  if (!pending_.Add(answer->type, id, timeout, handler)) {
    handler(AnswerStatus::kNotSent, nullptr, nullptr);
    return;
  }
  if (!Send(command.bytes())) pending_.End(answer->type, id, AnswerStatus::kNotSent);
}

std::string Host::Impl::FindProgram() const {
  if (!options_.program.empty()) return IsExecutable(options_.program) ? options_.program : std::string();
  if (const char* env = std::getenv("TRELL_PROGRAM"); env && *env) return IsExecutable(env) ? env : std::string();
  std::string beside = SelfDirectory() + "TrellExternal";
  if (IsExecutable(beside)) return beside;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/TrellExternal";
    if (end > start && IsExecutable(candidate)) return candidate;
    start = end + 1;
  }
  return {};
}

ConnectStatus Host::Impl::Launch(const std::string& program) {
  std::vector<std::string> args = {program, "--start-from-trell"};
  args.insert(args.end(), options_.program_args.begin(), options_.program_args.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The program outlives this host: holding the host's streams (or any other descriptor of it)
  // would keep a pipe open that the host's own caller reads to its end.
  std::string log = ProgramLogPath(program);
  int log_fd = OpenProgramLog(log);
  if (log_fd < 0) log.clear();
  posix_spawn_file_actions_t streams;
  posix_spawn_file_actions_init(&streams);
  posix_spawn_file_actions_addopen(&streams, 0, "/dev/null", O_RDONLY, 0);
  if (log_fd >= 0) {
    posix_spawn_file_actions_adddup2(&streams, log_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&streams, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&streams, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&streams, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The program serves every host of the session: it must not go with this host's terminal.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int error = posix_spawn(&pid, program.c_str(), &streams, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&streams);
  if (log_fd >= 0) close(log_fd);
  if (error != 0) {
    return Fail(ConnectStatus::kLaunchFailed, "cannot start " + program + ": " + std::strerror(error));
  }
  std::lock_guard<std::mutex> lock(state_lock_);
  // The program started before (killed, say) is reaped before its pid is forgotten; one still on
  // its way out is reaped later.
  if (program_pid_ > 0 && !program_reaped_) strays_.push_back(program_pid_);
  ReapStrays();
  program_pid_ = pid;
  program_reaped_ = false;
  program_log_ = log;
  return ConnectStatus::kConnected;
}

Host::Impl::~Impl() {
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    closing_ = true;
  }
  // Waits still open are dropped unheard: nobody is left to hear them.
  pending_.Stop();
  Disconnect();
  if (restorer_.joinable()) restorer_.join();
  ReapRetired();
  std::lock_guard<std::mutex> lock(state_lock_);
  ReapStrays();
}

ConnectStatus Host::Impl::Connect() {
  // Outside the connect lock: a retired client's thread may still be in a callback that wants it.
  ReapRetired();
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    host_disconnected_ = false;
    restore_rounds_ = 0;
    if (!socket_connected_ && !restoring_) Forget();
  }
  ConnectStatus status;
  {
    std::lock_guard<std::recursive_mutex> serial(connect_lock_);
    status = ConnectLocked(false);
  }
  if (status != ConnectStatus::kConnected) return status;
  // Connected in the middle of a restore: connected once the browsers were asked for again, which
  // the new connection's thread does on its greeting.
  auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  std::unique_lock<std::mutex> lock(state_lock_);
  state_changed_.wait_until(lock, deadline, [this] { return !restoring_ || !socket_connected_; });
  if (socket_connected_ && !restoring_) return ConnectStatus::kConnected;
  lock.unlock();
  return Fail(socket_connected_ ? ConnectStatus::kTimedOut : ConnectStatus::kFailed,
              "the connection was lost again while the host's browsers were being restored");
}

ConnectStatus Host::Impl::ConnectLocked(bool restore) {
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    if (socket_connected_) return ConnectStatus::kConnected;
  }
  DisconnectClient(true);
  std::string path = socket_path();
  if (path.empty()) {
    return Fail(ConnectStatus::kFailed,
                "no private runtime folder for the socket (XDG_RUNTIME_DIR, or /tmp/trell-UID)");
  }
  struct stat st;
  bool socket_there = stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);

  auto link = std::make_unique<Link>(this);
  INamedPipe* client = CreateNamePipeClient(link.get());
  if (!client) return Fail(ConnectStatus::kFailed, "out of memory");
  // Cleared on every way out, after the state lock below is let go.
  struct Connecting {
    Impl* impl;
    ~Connecting() {
      std::lock_guard<std::mutex> lock(impl->state_lock_);
      impl->connecting_ = false;
    }
  } connecting{this};
  uint64_t drops = 0;
  {
    std::unique_lock<std::shared_mutex> exclusive(client_lock_);
    std::lock_guard<std::mutex> lock(state_lock_);
    client_ = client;
    link_ = std::move(link);
    client_thread_ = {};
    connecting_ = true;
    drops = link_drops_;
  }
  // The client's thread keeps trying every 100 ms until it connects or is stopped.
  int r = client->Connect(options_.pipe_name.c_str(), 0, 0);
  if (r == 0) {
    DisconnectClient(true);
    return Fail(ConnectStatus::kFailed, "the transport could not start its thread");
  }
  auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  std::string program;
  if (r == 3) {
    // A restore that may not launch waits for someone else to bring the program back.
    if (!options_.launch && !restore) {
      DisconnectClient(true);
      if (!socket_there) {
        return Fail(ConnectStatus::kNotRunning, "TrellExternal is not running (no socket at " + path + ")");
      }
      return Fail(ConnectStatus::kRefused, "connection refused at " + path + " (nothing accepts on that socket)");
    }
    if (options_.launch) {
      program = FindProgram();
      if (program.empty()) {
        DisconnectClient(true);
        return Fail(ConnectStatus::kProgramNotFound,
                    "TrellExternal not found (looked at " +
                        (options_.program.empty() ? "$TRELL_PROGRAM, " + SelfDirectory() + "TrellExternal and $PATH"
                                                  : options_.program) +
                        ")");
      }
      if (ConnectStatus launched = Launch(program); launched != ConnectStatus::kConnected) {
        DisconnectClient(true);
        return launched;
      }
    }
  }
  bool lost_start = false;
  bool started = !program.empty();
  std::unique_lock<std::mutex> lock(state_lock_);
  while (!socket_connected_) {
    if (link_drops_ != drops) {
      // A restore tries again: the program on its way out is soon gone for good.
      if (restore) restore_requested_ = true;
      lock.unlock();
      DisconnectClient(true);
      return Fail(ConnectStatus::kFailed, "the connection to " + path + " was lost as soon as it was made");
    }
    if (restore && !restoring_) {
      // Called off by Disconnect or the host's end.
      lock.unlock();
      DisconnectClient(true);
      return ConnectStatus::kFailed;
    }
    // Only a start of this call is watched: an earlier program of ours (a killed one) ends apart.
    if (started && program_pid_ > 0 && !program_reaped_) {
      int status = 0;
      if (waitpid(program_pid_, &status, WNOHANG) == program_pid_) {
        program_reaped_ = true;
        if (WIFEXITED(status) && WEXITSTATUS(status) == kAlreadyRunningExit) {
          // Another start holds the instance lock (hosts launching at once): its socket is the one
          // to wait for, and the program this host started is none.
          program_pid_ = -1;
          lost_start = true;
        } else {
          lock.unlock();
          DisconnectClient(true);
          return Fail(ConnectStatus::kLaunchFailed,
                      "TrellExternal ended before accepting the connection (exit status " +
                          std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + ")");
        }
      }
    }
    // The start we lost to has ended as well (or was a program still on its way out): start again.
    if (lost_start && program_pid_ <= 0 && InstanceLockHolder() == 0) {
      lost_start = false;
      lock.unlock();
      if (ConnectStatus launched = Launch(program); launched != ConnectStatus::kConnected) {
        DisconnectClient(true);
        return launched;
      }
      lock.lock();
      started = true;
      continue;
    }
    if (state_changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                               std::chrono::milliseconds(100))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      DisconnectClient(true);
      if (restore && !options_.launch) {
        return Fail(ConnectStatus::kNotRunning, "TrellExternal did not come back at " + path +
                                                    " within the time allowed (launching is off)");
      }
      return Fail(ConnectStatus::kTimedOut, "no connection to " + path + " within the time allowed");
    }
  }
  error_.clear();
  if (started && program_pid_ > 0 && !program_reaped_) {
    lock.unlock();
    int holder = InstanceLockHolder();
    lock.lock();
    // Connected before our start found the lock taken: the program serving is another's.
    if (holder > 0 && holder != program_pid_) {
      strays_.push_back(program_pid_);
      program_pid_ = -1;
    }
  }
  return ConnectStatus::kConnected;
}

void Host::Impl::Disconnect() {
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    host_disconnected_ = true;
    restoring_ = false;
  }
  state_changed_.notify_all();
  Forget();
  DisconnectClient();
  pending_.EndAll(AnswerStatus::kDisconnected);
}

void Host::Impl::DisconnectClient(bool quiet) {
  std::lock_guard<std::recursive_mutex> serial(connect_lock_);
  if (quiet) {
    std::lock_guard<std::mutex> lock(state_lock_);
    quiet_disconnect_ = true;
  }
  {
    // Stops the client first, so that a send waiting for room gives up and frees the lock below.
    std::shared_lock<std::shared_mutex> shared(client_lock_);
    if (!client_) {
      std::lock_guard<std::mutex> lock(state_lock_);
      quiet_disconnect_ = false;
      return;
    }
    client_->Disconnect();
  }
  INamedPipe* client = nullptr;
  std::unique_ptr<Link> link;
  {
    std::unique_lock<std::shared_mutex> exclusive(client_lock_);
    client = client_;
    client_ = nullptr;
    link = std::move(link_);
  }
  bool on_client_thread = OnClientThread();
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    socket_connected_ = false;
    quiet_disconnect_ = false;
  }
  if (!client) return;
  // Release joins the client's thread, which cannot happen on that thread itself.
  if (on_client_thread) {
    std::lock_guard<std::mutex> lock(state_lock_);
    retired_.emplace_back(client, std::move(link));
    return;
  }
  client->Release();
}

void Host::Impl::ReapRetired() {
  std::vector<std::pair<INamedPipe*, std::unique_ptr<Link>>> retired;
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    retired.swap(retired_);
  }
  for (auto& [client, link] : retired) client->Release();
}

bool Host::Impl::Send(std::span<const uint8_t> bytes, bool replay) {
  std::shared_lock<std::shared_mutex> shared(client_lock_);
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    if (!client_ || !socket_connected_ || (restoring_ && !replay)) return false;
  }
  SendInFlight in_flight(*this);
  bool sent = client_->SendData(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size())) != 0;
  // Remembered while the client is held, so that a restore (which replaces the client first) never
  // misses a command that went out.
  if (sent && !replay) Remember(FrameReader(bytes));
  return sent;
}

void Host::Impl::WaitForSends() {
  std::unique_lock<std::mutex> lock(sends_lock_);
  // Bounded: a send that cannot finish must not hold the connection's thread. A drop seen inside
  // this thread's own send does not wait for that send.
  sends_done_.wait_for(lock, kSendRecordWait, [this] { return sends_in_flight_ - tls_sends_in_flight <= 0; });
}

void Host::Impl::Remember(const FrameReader& f) {
  uint32_t window = f.GetU32(Field::kWindowId);
  std::lock_guard<std::mutex> lock(record_lock_);
  auto browser = std::find_if(browsers_.begin(), browsers_.end(),
                              [window](const CreateBrowserParams& b) { return b.window_id == window; });
  switch (f.type()) {
    case hostframe::kCreateBrowser: {
      CreateBrowserParams p{window,
                            f.GetU32(Field::kParentWindow),
                            {f.GetI32(Field::kLeft), f.GetI32(Field::kTop), f.GetI32(Field::kRight),
                             f.GetI32(Field::kBottom)},
                            f.GetText(Field::kUrl),
                            f.GetU32(Field::kDeveloperLock) == 0,
                            f.GetText(Field::kQueryFunction),
                            f.GetText(Field::kCancelFunction)};
      if (browser != browsers_.end()) {
        *browser = std::move(p);
      } else {
        browsers_.push_back(std::move(p));
      }
      break;
    }
    case hostframe::kCloseBrowser:
      if (browser != browsers_.end()) browsers_.erase(browser);
      break;
    case hostframe::kLoadUrl:
      if (browser != browsers_.end()) browser->url = f.GetText(Field::kUrl);
      break;
    case hostframe::kSetWindowRect:
      if (browser != browsers_.end()) {
        browser->rect = {f.GetI32(Field::kLeft), f.GetI32(Field::kTop), f.GetI32(Field::kRight),
                         f.GetI32(Field::kBottom)};
      }
      break;
    case hostframe::kRegisterScheme:
    case hostframe::kRegisterAnsweringScheme: {
      std::tuple<uint32_t, std::string, std::string> pair{f.type(), f.GetText(Field::kSchemeName),
                                                          f.GetText(Field::kDomain)};
      if (std::find(schemes_.begin(), schemes_.end(), pair) == schemes_.end()) schemes_.push_back(std::move(pair));
      break;
    }
    default: break;
  }
}

void Host::Impl::Learn(uint32_t window_id, const std::string& url) {
  if (url.empty()) return;
  std::lock_guard<std::mutex> lock(record_lock_);
  for (CreateBrowserParams& b : browsers_) {
    if (b.window_id == window_id) b.url = url;
  }
}

bool Host::Impl::HasBrowsers() {
  std::lock_guard<std::mutex> lock(record_lock_);
  return !browsers_.empty();
}

void Host::Impl::Forget() {
  std::lock_guard<std::mutex> lock(record_lock_);
  browsers_.clear();
  schemes_.clear();
}

void Host::Impl::RequestRestore() {
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    if (!restoring_ || closing_) return;
    restore_requested_ = true;
    // A thread of its own: relaunching and connecting block, which no connection thread may.
    if (!restorer_.joinable()) restorer_ = std::thread(&Impl::RestoreLoop, this);
  }
  state_changed_.notify_all();
}

void Host::Impl::RestoreLoop() {
  std::unique_lock<std::mutex> lock(state_lock_);
  for (;;) {
    state_changed_.wait(lock, [this] { return closing_ || restore_requested_; });
    if (closing_) return;
    restore_requested_ = false;
    if (!restoring_) continue;
    ConnectStatus status = ConnectStatus::kFailed;
    if (restore_rounds_ >= kRestoreRounds) {
      error_ = "TrellExternal ended again each time it was brought back (" + std::to_string(restore_rounds_) +
               " times in a row); the host's browsers are not asked for again";
    } else {
      if (restore_rounds_ > 0) {
        state_changed_.wait_for(lock, kFirstRestoreDelay * (1 << (restore_rounds_ - 1)),
                                [this] { return closing_ || !restoring_; });
        if (closing_) return;
        if (!restoring_) continue;
      }
      ++restore_rounds_;
      lock.unlock();
      {
        std::lock_guard<std::recursive_mutex> serial(connect_lock_);
        status = ConnectLocked(true);
      }
      lock.lock();
      // Once connected, the new connection's greeting finishes the restore; a connection lost on
      // the way asked for another round.
      if (status == ConnectStatus::kConnected || !restoring_ || restore_requested_) continue;
    }
    restoring_ = false;
    Restored outcome{status, error_};
    lock.unlock();
    state_changed_.notify_all();
    Forget();
    Call(&Callbacks::restored, outcome);
    lock.lock();
  }
}

std::optional<Restored> Host::Impl::FinishRestore(uint32_t connection_id) {
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    if (!restoring_) return std::nullopt;
  }
  std::vector<CreateBrowserParams> browsers;
  std::vector<std::tuple<uint32_t, std::string, std::string>> schemes;
  {
    std::lock_guard<std::mutex> lock(record_lock_);
    browsers = browsers_;
    schemes = schemes_;
  }
  // The scheme pairs first, so that the browsers' first requests already find them.
  for (const auto& [type, scheme, domain] : schemes) {
    Send((type == hostframe::kRegisterScheme ? MakeRegisterSchemeFrame(scheme, domain)
                                             : MakeRegisterAnsweringSchemeFrame(scheme, domain))
             .bytes(),
         true);
  }
  uint32_t asked = 0;
  for (const CreateBrowserParams& b : browsers) asked += Send(CreateBrowserFrame(b).bytes(), true) ? 1 : 0;
  int holder = InstanceLockHolder();
  Restored restored{ConnectStatus::kConnected, {}, holder > 0 ? holder : -1, asked, connection_id};
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    if (!restoring_) return std::nullopt;  // the host disconnected meanwhile
    restoring_ = false;
    error_.clear();
    ReapStrays();
    if (holder < 0 && program_pid_ > 0 && !program_reaped_) restored.program_pid = program_pid_;
  }
  state_changed_.notify_all();
  return restored;
}

std::optional<int> Host::Impl::WaitProgramExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(state_lock_);
  if (program_pid_ <= 0 || program_reaped_) return std::nullopt;
  while (true) {
    int status = 0;
    if (waitpid(program_pid_, &status, WNOHANG) == program_pid_) {
      program_reaped_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    state_changed_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

Host::Host(HostOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}
Host::~Host() = default;

ConnectStatus Host::Connect() { return impl_->Connect(); }
void Host::Disconnect() { impl_->Disconnect(); }
ConnectStatus Host::Reconnect() {
  impl_->Disconnect();
  return impl_->Connect();
}
bool Host::connected() const { return impl_->connected(); }
std::string Host::error() const { return impl_->error(); }
std::string Host::socket_path() const { return impl_->socket_path(); }
int Host::program_pid() const { return impl_->program_pid(); }
std::string Host::program_log() const { return impl_->program_log(); }
std::optional<int> Host::WaitProgramExit(std::chrono::milliseconds timeout) { return impl_->WaitProgramExit(timeout); }
std::string Host::FindProgram() const { return impl_->FindProgram(); }

bool Host::CreateBrowser(const CreateBrowserParams& p) { return impl_->Send(CreateBrowserFrame(p).bytes()); }

bool Host::CreateOffScreenBrowser(const OffScreenBrowserParams& p) {
  FrameWriter f(hostframe::kCreateOffScreenBrowser);
  f.Set(Field::kWindowId, p.window_id).Set(Field::kWidth, p.width).Set(Field::kHeight, p.height);
  f.Set(Field::kScale, p.scale).Set(Field::kFrameRate, p.frame_rate).Set(Field::kDeveloperLock, p.developer ? 0 : 1);
  f.SetText(Field::kUrl, p.url);
  return impl_->Send(f.bytes());
}

bool Host::SetWindowRect(uint32_t window_id, const Rect& r) {
  FrameWriter f(hostframe::kSetWindowRect);
  f.Set(Field::kWindowId, window_id).Set(Field::kLeft, r.left).Set(Field::kTop, r.top);
  f.Set(Field::kRight, r.right).Set(Field::kBottom, r.bottom);
  return impl_->Send(f.bytes());
}

bool Host::QueryCookie(const CookieQuery& q) { return impl_->Send(QueryCookieFrame(q).bytes()); }
bool Host::StoreCookie(const CookieStore& s) { return impl_->Send(StoreCookieFrame(s).bytes()); }

void Host::QueryCookie(const CookieQuery& q, std::function<void(const Answer<CookieResult>&)> on_answer,
                       std::chrono::milliseconds timeout) {
  impl_->Ask(QueryCookieFrame(q), timeout, AnswerAs<CookieResult>(std::move(on_answer), ReadCookieResult));
}

void Host::StoreCookie(const CookieStore& s, std::function<void(const Answer<CookieResult>&)> on_answer,
                       std::chrono::milliseconds timeout) {
  impl_->Ask(StoreCookieFrame(s), timeout, AnswerAs<CookieResult>(std::move(on_answer), ReadCookieResult));
}

bool Host::SendFrame(std::span<const uint8_t> frame) { return impl_->Send(frame); }

bool Host::PostMessage(uint32_t window_id, std::string_view json) {
  FrameWriter head(hostframe::kPostMessage);
  head.Set(Field::kWindowId, window_id);
  return impl_->SendPieces(std::move(head), json);
}

namespace {

FrameWriter PageAnswer(uint32_t window_id, uint32_t request_id, bool refused) {
  FrameWriter head(hostframe::kAnswerPageRequest);
  head.Set(Field::kWindowId, window_id).Set(Field::kRequestId, request_id).Set(Field::kStatus, refused ? 1 : 0);
  return head;
}

}  // namespace

bool Host::RespondResourceHead(uint32_t request_id, uint32_t status,
                               const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string lines;
  for (const auto& [name, value] : headers) lines += name + ": " + value + "\r\n";
  FrameWriter head(hostframe::kResourceResponseHead);
  head.Set(Field::kRequestId, request_id).Set(Field::kHttpStatus, status).SetText(Field::kHeaders, lines);
  return impl_->Send(head.bytes());
}

bool Host::RespondResourceData(uint32_t request_id, std::string_view bytes, bool last) {
  FrameWriter piece(hostframe::kResourceResponseData);
  piece.Set(Field::kRequestId, request_id);
  // Each frame's text is whole groups of four: the program decodes every frame by itself.
  const size_t room = (hostframe::kMaxFrameSize - FrameReader(piece.bytes()).layout()->size) / 4 * 3;
  size_t sent = 0;
  do {
    size_t end = std::min(bytes.size(), sent + room);
    piece.Set(Field::kMore, last && end == bytes.size() ? 0 : 1).SetText(Field::kText, ToBase64(bytes.substr(sent, end - sent)));
    if (!impl_->Send(piece.bytes())) return false;
    sent = end;
  } while (sent < bytes.size());
  return true;
}

bool Host::RespondResource(uint32_t request_id, uint32_t status,
                           const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
  return RespondResourceHead(request_id, status, headers) && RespondResourceData(request_id, body, true);
}

bool Host::FailResource(uint32_t request_id, int32_t error, std::string_view reason) {
  FrameWriter fail(hostframe::kResourceFail);
  fail.Set(Field::kRequestId, request_id).Set(Field::kErrorCode, error).SetText(Field::kText, reason);
  return impl_->Send(fail.bytes());
}

bool Host::AnswerPageRequest(uint32_t window_id, uint32_t request_id, std::string_view json) {
  return impl_->SendPieces(PageAnswer(window_id, request_id, false), json);
}

bool Host::RefusePageRequest(uint32_t window_id, uint32_t request_id, std::string_view reason) {
  return impl_->SendPieces(PageAnswer(window_id, request_id, true), reason);
}

void Host::OnNotification(std::function<void(const Notification&)> c) {
  impl_->SetCallback(&Callbacks::notification, std::move(c));
}
void Host::OnDisconnected(std::function<void()> c) { impl_->SetCallback(&Callbacks::disconnected, std::move(c)); }
void Host::OnRestored(std::function<void(const Restored&)> c) { impl_->SetCallback(&Callbacks::restored, std::move(c)); }
void Host::OnPicture(std::function<void(const Picture&)> c) { impl_->SetCallback(&Callbacks::picture, std::move(c)); }

// The typed callbacks' setters and the commands that take their frame's fields, from the declaration.
#include "sdk/host_methods.inc"

}  // namespace trell
