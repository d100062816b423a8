/*
 * Serves named pipes over a Unix stream socket with one epoll loop that accepts clients, reads
 * from them, reports finished sends and ends instances. The 64-bit key of each ready descriptor
 * tells HandleEvents whether to go to AcceptClients or HandleInstanceEvent, and a batch closes
 * with DrainSent and then DrainDisconnects. Work for the loop is queued in sent_ or disconnects_
 * under a lock, with an eventfd to wake it. An instance without a client waits in listening_; an
 * accepted socket is attached to it and a successor is made. Stop ends the loop before it touches
 * the queues and instances.
 */
#include "named_pipe_server.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pipe_name.h"
#include "trace.h"

namespace {

// Adds 1 to the eventfd's counter, which leaves the descriptor readable until it is read, so
// several signals before a read merge into one wake-up.
void SignalEventFd(int fd) {
  uint64_t one = 1;
  ssize_t ignored = write(fd, &one, sizeof(one));
  (void)ignored;
}

// One read returns the whole counter and sets it back to zero. Without it epoll would report the
// descriptor again on every wait.
void ClearEventFd(int fd) {
  uint64_t value;
  ssize_t ignored = read(fd, &value, sizeof(value));
  (void)ignored;
}

void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// The port whose events this thread is handling on its caller's loop, if any.
thread_local const CCompletionPort* t_dispatching = nullptr;

}  // namespace

// On the caller's loop there is no fixed worker thread, so the test is whether this thread is
// inside a Dispatch of this very port.
bool CCompletionPort::OnWorkerThread() const {
  return own_thread_ ? std::this_thread::get_id() == worker_id_ : t_dispatching == this;
}

int CCompletionPort::Create(bool own_thread) {
  // A port that already has its epoll descriptor counts as created, and own_thread is then
  // ignored.
  if (epoll_fd_ >= 0) return 1;
  zkc::Trace("Create CompletionPort\r\n");
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // All three descriptors are needed. A failed one is -1, which CloseFd skips, and the rest are
  // reset to -1 so that a later Create starts afresh.
  if (epoll_fd_ < 0 || stop_fd_ < 0 || wake_fd_ < 0) {
    CloseFd(&epoll_fd_);
    CloseFd(&stop_fd_);
    CloseFd(&wake_fd_);
    return 0;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  // The reserved keys start at 2^40, above any 32-bit connection id, so an instance's id can serve
  // as its own epoll key without a clash.
  ev.data.u64 = kStopKey;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, stop_fd_, &ev);
  ev.data.u64 = kWakeKey;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);

  own_thread_ = own_thread;
  // Set before the thread starts, so that IsRunning is true as soon as StartW has returned.
  running_.store(true, std::memory_order_release);
  if (!own_thread) {
    zkc::Trace("Create %d Threads\r\n", 0);
    return 1;
  }
  zkc::Trace("Create %d Threads\r\n", 1);
  // std::thread throws when no thread can be started. Everything is then undone, so IsRunning is
  // false again and the caller sees 0.
  try {
    worker_ = std::thread([this] { WorkerLoop(); });
  } catch (...) {
    running_.store(false, std::memory_order_release);
    CloseFd(&epoll_fd_);
    CloseFd(&stop_fd_);
    CloseFd(&wake_fd_);
    return 0;
  }
  worker_id_ = worker_.get_id();
  return 1;
}

void CCompletionPort::Stop() {
  if (epoll_fd_ < 0) return;
  zkc::Trace("Stop CompletionPort\n");
  // The flag falls before the signal, so a loop woken by stop_fd_ finds it already cleared. The
  // descriptors are closed only after the join, because the worker may still be waiting on them.
  running_.store(false, std::memory_order_release);
  SignalEventFd(stop_fd_);
  if (worker_.joinable()) {
    // A thread cannot join itself, so a Stop made from an event handler on the worker detaches it.
    if (std::this_thread::get_id() == worker_.get_id()) {
      worker_.detach();
    } else {
      worker_.join();
    }
  }
  worker_id_ = {};
  CloseFd(&epoll_fd_);
  CloseFd(&stop_fd_);
  CloseFd(&wake_fd_);
}

void CCompletionPort::Wake() {
  if (wake_fd_ >= 0) SignalEventFd(wake_fd_);
}

void CCompletionPort::WorkerLoop() {
  epoll_event events[64];
  while (running_.load(std::memory_order_acquire)) {
    // Waits without a timeout, so a thread with news for the loop has to make a descriptor ready,
    // which is what Stop and Wake do.
    int n = epoll_wait(epoll_fd_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      zkc::Trace("GetQueuedCompletionStatus: HostIndex=0x%x ErrCode=%u BytesTransferred=%u "
                 "CompletionOverlapped=0x%x Result=%d\r\n",
                 0u, static_cast<unsigned>(errno), 0u, 0u, 0);
      break;
    }
    if (!HandleEvents(events, n)) return;
  }
}

bool CCompletionPort::Dispatch() {
  // Refuses a port that has its own worker, so two threads do not handle batches of the same port.
  if (!running_.load(std::memory_order_acquire) || own_thread_) return false;
  epoll_event events[64];
  int n;
  do {
    // A timeout of 0 returns at once. With nothing ready n is 0, and HandleEvents still runs both
    // drains.
    n = epoll_wait(epoll_fd_, events, 64, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  // Saved and restored because a handler may call Dispatch again, on this port or another; the
  // inner call must not wipe out the outer mark that OnWorkerThread reads.
  const CCompletionPort* outer = t_dispatching;
  t_dispatching = this;
  bool running = HandleEvents(events, n);
  t_dispatching = outer;
  return running;
}

bool CCompletionPort::HandleEvents(const epoll_event* events, int n) {
  for (int i = 0; i < n; ++i) {
    uint64_t key = events[i].data.u64;
    // The flag is tested for each event, so after a Stop from a handler the remaining events of
    // the batch are dropped.
    if (key == kStopKey || !running_.load(std::memory_order_acquire)) {
      zkc::Trace("Stop Completion: HostIndex=0x%x\r\n", 0u);
      return false;
    }
    // A fault in one connection's handling must not end the worker for all the others.
    try {
      if (key == kWakeKey) {
        // Cleared before the drains below, so that a record queued after them signals anew and is
        // not left waiting.
        ClearEventFd(wake_fd_);
      } else if (key == kListenKey) {
        owner_->AcceptClients();
      } else {
        owner_->HandleInstanceEvent(static_cast<ZKC_HANDLE>(key), events[i].events);
      }
    } catch (...) {
      zkc::Trace("Host Recv Data Crash: HostIndex=0x%x BytesTransferred=%u|%u|%u ErrorCode=%u\r\n",
                 0u, 0u, 0u, 0u, 0u);
    }
  }
  // Finished sends are reported before the requested disconnections of the same round are carried
  // out.
  try {
    owner_->DrainSent();
  } catch (...) {
    zkc::Trace("Host Send Data Crash: HostIndex=0x%x BytesTransferred=%u|%u|%u ErrorCode=%u\r\n",
               0u, 0u, 0u, 0u, 0u);
  }
  try {
    owner_->DrainDisconnects();
  } catch (...) {
    zkc::Trace("Host Disconnect Crash: HostIndex=0x%x ErrorCode=%u\r\n", 0u, 0u);
  }
  return running_.load(std::memory_order_acquire);
}

CNamedPipeServer::CNamedPipeServer() : port_(this) {}

CNamedPipeServer::~CNamedPipeServer() { Stop(); }

// The server must have been made with new, as CreateNamedPipeServer does; the destructor then runs
// Stop.
void CNamedPipeServer::Release() { delete this; }

CNamedPipe* CNamedPipeServer::Start(const char* name, INamedPipeEvent* sink, int) {
  // While running, a second start changes nothing: the name and sink are ignored and the current
  // waiting instance is returned.
  if (port_.IsRunning()) return listening_;
  std::string path = zkc::SocketPathForName(name);
  return StartOnPath(path, sink);
}

CNamedPipe* CNamedPipeServer::StartW(const wchar_t* name, INamedPipeEvent* sink, int) {
  if (port_.IsRunning()) return listening_;
  std::string path = zkc::SocketPathForName(name);
  return StartOnPath(path, sink);
}

// Has to come before Start, since the choice of loop is read when the port is created. The setting
// also holds for later starts of the same server.
int CNamedPipeServer::UseCallerLoop() {
  if (port_.IsRunning()) return 0;
  on_caller_loop_ = true;
  return 1;
}

CNamedPipe* CNamedPipeServer::StartOnPath(const std::string& path, INamedPipeEvent* sink) {
  zkc::Trace("Start Creating CompletionPort and start Threads\r\n");
  if (path.empty()) {
    zkc::Trace("Invalid Pipe Name\r\n");
    return nullptr;
  }
  // The socket comes first, so a name that is in use fails before any thread exists.
  if (!OpenListeningSocket(path)) return nullptr;
  if (port_.Create(!on_caller_loop_) == 0) {
    CloseListeningSocket();
    return nullptr;
  }
  sink_ = sink;
  CNamedPipe* pipe = CreatePipeInstance(sink);
  if (!pipe) {
    Stop();
    return nullptr;
  }
  zkc::Trace("Wait for Client Connection\r\n");
  pipe->CompletedCreate();
  listening_ = pipe;
  // The listening socket joins epoll last, once sink_ and listening_ are set, because the worker
  // may accept a client right away. Clients that connect earlier wait in the backlog.
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenKey;
  epoll_ctl(port_.epoll_fd(), EPOLL_CTL_ADD, listen_fd_, &ev);
  return pipe;
}

bool CNamedPipeServer::OpenListeningSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  // A socket file left by a server that died is taken over; one that answers is another server's.
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    // lstat looks at the entry itself, so a symbolic link, even one to a socket, is refused here
    // and not unlinked.
    if (!S_ISSOCK(st.st_mode)) {
      zkc::Trace("Pipe Name In Use: %s\r\n", path.c_str());
      return false;
    }
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool alive = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    if (probe >= 0) close(probe);
    if (alive) {
      zkc::Trace("Pipe Busy: %s\r\n", path.c_str());
      return false;
    }
    // bind fails with EADDRINUSE as long as the path exists, even when nobody listens on it.
    unlink(path.c_str());
  }

  // Non-blocking, so that AcceptClients can loop until accept4 reports EAGAIN instead of stalling
  // the worker.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // No client can connect before listen, so the 0600 mode is in place by the time the first one
  // could.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      chmod(path.c_str(), 0600) != 0 || listen(fd, SOMAXCONN) != 0) {
    zkc::Trace("Create Host Instance Failed: ErrorCode=%u\r\n", static_cast<unsigned>(errno));
    close(fd);
    return false;
  }
  listen_fd_ = fd;
  path_ = path;
  return true;
}

void CNamedPipeServer::CloseListeningSocket() {
  // An open listen_fd_ means this server bound path_ itself, so a start that failed on another
  // server's socket does not remove that socket's file.
  if (listen_fd_ < 0) return;
  close(listen_fd_);
  listen_fd_ = -1;
  unlink(path_.c_str());
}

// Makes an instance that has no socket yet and enters it in both maps under a fresh id: live_ is
// where the loop finds it, pipe_map_ serves the public lookups. Returns null when the instance
// cannot be allocated.
CNamedPipe* CNamedPipeServer::CreatePipeInstance(INamedPipeEvent* sink) {
  auto* pipe = new (std::nothrow) CNamedPipe(sink);
  if (!pipe) return nullptr;
  zkc::Trace("Create Host Instance\r\n");
  pipe->AssignId(zkc::NextConnectionId());
  pipe->SetNamedPipeInterface(this);
  zkc::Trace("Bind Host to CompletionPort\r\n");
  {
    std::lock_guard<std::mutex> lock(live_lock_);
    live_[pipe->id()] = pipe;
  }
  std::lock_guard<std::mutex> lock(map_lock_);
  pipe_map_[pipe->id()] = pipe;
  return pipe;
}

void CNamedPipeServer::CreateNextInstance() {
  CNamedPipe* pipe = CreatePipeInstance(sink_);
  listening_ = pipe;
  if (pipe) pipe->CompletedCreate();
}

void CNamedPipeServer::AcceptClients() {
  // A listening instance released meanwhile must not take the client.
  DrainDisconnects();
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // ECONNABORTED concerns one client that left while still in the backlog; the next one may be
      // fine.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        zkc::Trace("Accept Failed: ErrorCode=%u\r\n", static_cast<unsigned>(errno));
      }
      return;
    }
    ucred cred{};
    socklen_t len = sizeof(cred);
    // Only the user the server runs as is let in. With an effective uid of 1000 even a root
    // client, uid 0, is refused, although the file mode would not stop it.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
      zkc::Trace("Host Refused: uid=%u pid=%d\r\n", static_cast<unsigned>(cred.uid), cred.pid);
      close(fd);
      continue;
    }
    CNamedPipe* pipe = listening_;
    // With no instance to take it the client is closed at once. Left in the backlog, it would keep
    // the listening socket ready and the loop spinning.
    if (!pipe) {
      close(fd);
      continue;
    }
    zkc::Trace("Host Connect: HostIndex=0x%x ErrorCode=%u\r\n", static_cast<unsigned>(pipe->id()), 0u);
    // Holds the instance until DropRef below, even if it is ended during the calls in between.
    pipe->AddRef();
    pipe->AttachSocket(fd);
    pipe->CompletedConnect();
    CreateNextInstance();
    pipe->DropRef();
  }
}

// Looks an instance up by id and takes a reference under live_lock_, the lock ForgetInstance needs
// to remove it. The caller must call DropRef. Null means the instance has gone, which is normal
// for an event or request that arrives late.
CNamedPipe* CNamedPipeServer::TakeLiveInstance(ZKC_HANDLE handle) {
  std::lock_guard<std::mutex> lock(live_lock_);
  auto it = live_.find(handle);
  if (it == live_.end()) return nullptr;
  it->second->AddRef();
  return it->second;
}

void CNamedPipeServer::HandleInstanceEvent(ZKC_HANDLE handle, uint32_t events) {
  CNamedPipe* pipe = TakeLiveInstance(handle);
  if (!pipe) return;
  if (events & EPOLLOUT) pipe->OnWritable();
  // Hang-ups and errors take the read path too, so a false return from ReadOnce is the single
  // signal here to end the instance.
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) {
    if (!pipe->ReadOnce()) {
      zkc::Trace("Host Disconnect: HostIndex=0x%x ErrorCode=%u\r\n", static_cast<unsigned>(pipe->id()), 0u);
      pipe->DisconnectPipeInstance(1);
    }
  }
  pipe->DropRef();
}

// EPOLLOUT is asked for only while wanted, because a socket with room would otherwise be reported
// on every wait. EPOLL_CTL_MOD replaces the whole mask, hence the repeated read flags, and needs a
// descriptor that epoll already watches.
void CNamedPipeServer::WatchWritable(CNamedPipe* pipe, bool on) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | (on ? static_cast<uint32_t>(EPOLLOUT) : 0u);
  ev.data.u64 = pipe->id();
  epoll_ctl(port_.epoll_fd(), EPOLL_CTL_MOD, pipe->GetFd(), &ev);
}

void CNamedPipeServer::QueueSent(std::vector<std::unique_ptr<tagCompletionOverlappedData>> records) {
  // Each record holds a reference to its owner, taken before the loop can see the record and given
  // back by DrainSent or Stop.
  for (auto& record : records) record->owner->AddRef();
  bool wake;
  {
    std::lock_guard<std::mutex> lock(sent_lock_);
    // Only the step from empty to non-empty signals. Three records put into an empty queue wake
    // the loop once; two more before the drain add no signal, and the drain takes all five.
    wake = sent_.empty();
    for (auto& record : records) sent_.push_back(std::move(record));
  }
  // Also on the worker: a send made by an event handler after this round's drain (or, on the
  // caller's loop, between rounds) would otherwise wait, holding its buffer, for an unrelated event.
  if (wake) port_.Wake();
}

void CNamedPipeServer::DrainSent() {
  // Handlers of these events may send again; what they send is drained in this round too, up to
  // a bound (a handler that sends on every event must not hold the loop), then in the next.
  for (int round = 0;; ++round) {
    std::vector<std::unique_ptr<tagCompletionOverlappedData>> records;
    {
      std::lock_guard<std::mutex> lock(sent_lock_);
      if (sent_.empty()) return;
      // Rounds 0 to 7 are handled. If records are still there at round 8, the loop is left and the
      // Wake below makes sure they get another turn without waiting for a client.
      if (round == 8) break;
      // Swapped out so that handlers run without sent_lock_, which QueueSent takes when they send
      // again.
      records.swap(sent_);
    }
    for (auto& record : records) {
      // Read before the record is moved away, since the reference still has to be dropped
      // afterwards.
      CNamedPipe* pipe = record->owner;
      if (zkc::TraceEnabled()) {
        zkc::Trace("Host Send Data: HostIndex=0x%x BytesTransferred=%u|%u|%u ErrorCode=%u\r\n",
                   static_cast<unsigned>(pipe->id()), record->length, record->done, record->length, 0u);
      }
      pipe->CompletedSend(std::move(record));
      pipe->DropRef();
    }
  }
  port_.Wake();
}

// Queues the id and not a pointer, so an instance that ends before the drain is simply not found.
void CNamedPipeServer::PostDisconnect(ZKC_HANDLE handle) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(disconnect_lock_);
    wake = disconnects_.empty();
    disconnects_.push_back(handle);
  }
  // Also from the worker itself: a request made while it drains would otherwise wait for the
  // next unrelated event.
  if (wake) port_.Wake();
}

void CNamedPipeServer::DrainDisconnects() {
  std::vector<ZKC_HANDLE> handles;
  {
    std::lock_guard<std::mutex> lock(disconnect_lock_);
    handles.swap(disconnects_);
  }
  for (ZKC_HANDLE handle : handles) {
    CNamedPipe* pipe = TakeLiveInstance(handle);
    if (!pipe) continue;  // already ended and destroyed
    if (pipe->GetHandle() != ZKC_INVALID_HANDLE) {
      zkc::Trace("Host Disconnect: HostIndex=0x%x ErrorCode=%u\r\n", static_cast<unsigned>(pipe->id()), 0u);
    }
    // Compared before the disconnection, because ForgetInstance sets listening_ to null.
    bool was_listening = pipe == listening_;
    pipe->DisconnectPipeInstance(1);
    // The server keeps accepting clients.
    if (was_listening) CreateNextInstance();
    pipe->DropRef();
  }
}

// Calling this for an instance already gone from the maps does no harm. The pointer comparison
// leaves an entry alone if it belongs to another instance.
void CNamedPipeServer::ForgetInstance(CNamedPipe* pipe) {
  {
    std::lock_guard<std::mutex> lock(live_lock_);
    auto it = live_.find(pipe->id());
    if (it != live_.end() && it->second == pipe) live_.erase(it);
  }
  std::lock_guard<std::mutex> lock(map_lock_);
  auto it = pipe_map_.find(pipe->id());
  if (it != pipe_map_.end() && it->second == pipe) pipe_map_.erase(it);
  if (listening_ == pipe) listening_ = nullptr;
}

// Also fine on a server that never started or has already stopped, where each step finds nothing
// to do; the destructor relies on this.
int CNamedPipeServer::Stop() {
  port_.Stop();
  CloseListeningSocket();
  {
    std::lock_guard<std::mutex> lock(sent_lock_);
    // These sends get no completion event; only the reference taken in QueueSent is returned.
    for (auto& record : sent_) record->owner->DropRef();
    sent_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(disconnect_lock_);
    disconnects_.clear();
  }
  std::map<ZKC_HANDLE, CNamedPipe*> instances;
  {
    std::lock_guard<std::mutex> lock(live_lock_);
    // Moved to a local map so that the teardown below runs without the lock, and a ForgetInstance
    // call meanwhile cannot change the map being walked.
    instances.swap(live_);
  }
  {
    std::lock_guard<std::mutex> lock(map_lock_);
    pipe_map_.clear();
  }
  for (auto& [handle, pipe] : instances) {
    // Detached first, so that tearing the instances down raises no events.
    pipe->DetachSink();
    pipe->DisconnectPipeInstance(0);
    // No reference was taken in this method, so this one gives up a reference the instance already
    // had, unlike in DrainDisconnects, where it matches TakeLiveInstance.
    pipe->DropRef();
  }
  listening_ = nullptr;
  return 1;
}

// The waiting instance counts too, so a freshly started server without clients reports 1.
int CNamedPipeServer::GetPipeCount() {
  std::lock_guard<std::mutex> lock(map_lock_);
  return static_cast<int>(pipe_map_.size());
}

// The pointer comes without a reference, so it is good only as long as the instance lives.
INamedPipe* CNamedPipeServer::FindPipe(ZKC_HANDLE handle) {
  std::lock_guard<std::mutex> lock(map_lock_);
  auto it = pipe_map_.find(handle);
  return it == pipe_map_.end() ? nullptr : it->second;
}

// Hides the instance from the count, lookups and sends only. It stays in live_, so the loop goes
// on serving its socket.
void CNamedPipeServer::RemovePipe(ZKC_HANDLE handle) {
  std::lock_guard<std::mutex> lock(map_lock_);
  pipe_map_.erase(handle);
}

// The routine runs with map_lock_ held, which is not recursive, so it must not call server methods
// that take it, such as SendToPipe or GetPipeCount. An exception from it ends the walk.
void CNamedPipeServer::For_Each_NamedPipe(INamedPipeServerRoutine* routine) {
  if (!routine) return;
  std::lock_guard<std::mutex> lock(map_lock_);
  try {
    for (auto& [handle, pipe] : pipe_map_) {
      if (pipe->IsConnect()) routine->OnNamedPipe(pipe);
    }
  } catch (...) {
    zkc::Trace("For_Each_NamedPipe Exception\r\n");
  }
}

int CNamedPipeServer::SendToPipe(ZKC_HANDLE handle, const char* data, uint32_t length) {
  CNamedPipe* pipe = nullptr;
  {
    std::lock_guard<std::mutex> lock(map_lock_);
    auto it = pipe_map_.find(handle);
    if (it != pipe_map_.end() && it->second->IsConnect() && it->second->GetHandle() == handle) {
      pipe = it->second;
      // The reference lets map_lock_ go before SendData, so a long send does not hold up other
      // lookups.
      pipe->AddRef();
    }
  }
  if (!pipe) return 0;
  int result = pipe->SendData(data, length);
  pipe->DropRef();
  return result;
}

uint32_t CNamedPipeServer::GetQueuedBytes(ZKC_HANDLE handle) {
  CNamedPipe* pipe = nullptr;
  {
    std::lock_guard<std::mutex> lock(map_lock_);
    auto it = pipe_map_.find(handle);
    if (it == pipe_map_.end() || it->second->GetHandle() != handle) return 0;
    pipe = it->second;
    pipe->AddRef();
  }
  size_t bytes = pipe->QueuedBytes();
  pipe->DropRef();
  // Capped instead of wrapped: 5368709120 queued bytes give 4294967295, where a plain cast would
  // give 1073741824.
  return static_cast<uint32_t>(std::min<size_t>(bytes, UINT32_MAX));
}

extern "C" INamedPipeServer* CreateNamedPipeServer() {
  return new (std::nothrow) CNamedPipeServer();
}
