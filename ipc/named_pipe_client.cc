/*
 * Connects to a Unix domain socket and runs one background thread at a time that retries the
 * connection, waits for input and passes events to the user's callbacks. Connect makes a first
 * attempt on the caller's thread, then starts that thread, which announces the connection and,
 * with keep set, makes a new one after a loss. Sends run on the calling thread and share the
 * socket with the reader through send_lock_. The eventfd stop_fd_ wakes both the thread and a
 * sender waiting for room, so it is signalled before the thread is joined.
 */
#include "named_pipe_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "pipe_name.h"
#include "trace.h"

namespace {
constexpr int kRetryIntervalMs = 100;
}

CNamedPipeClient::CNamedPipeClient(NS_IPC::INamePipeClitEvent* user)
    : CNamedPipe(nullptr), event_(user) {
  // The base is constructed before event_, so it gets null first and the sink is set once event_
  // exists.
  sink_ = &event_;
  client_ = 1;
}

CNamedPipeClient::~CNamedPipeClient() {
  SignalStop();
  if (thread_.joinable()) thread_.join();
  if (stop_fd_ >= 0) close(stop_fd_);
}

void CNamedPipeClient::SignalStop() {
  if (stop_fd_ < 0) return;
  uint64_t one = 1;
  ssize_t ignored = write(stop_fd_, &one, sizeof(one));
  (void)ignored;
}

int CNamedPipeClient::Connect(const char* name, uint32_t, int keep) {
  return ConnectPath(zkc::SocketPathForName(name), keep);
}

int CNamedPipeClient::ConnectW(const wchar_t* name, uint32_t, int keep) {
  return ConnectPath(zkc::SocketPathForName(name), keep);
}

int CNamedPipeClient::CreateClientPipeInstance(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(send_lock_);
    if (fd_ >= 0) return 2;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return 0;
  }
  // The descriptor and its new id change under one lock, so a sender comparing handles notices
  // that its connection was replaced.
  std::lock_guard<std::mutex> lock(send_lock_);
  fd_ = fd;
  closing_ = false;
  kept_ = 0;
  AssignId(zkc::NextConnectionId());
  return 1;
}

int CNamedPipeClient::ConnectPath(const std::string& path, int keep) {
  keep_.store(keep);
  if (thread_running_.load()) return 4;
  if (path.empty()) return 0;
  if (thread_.joinable()) thread_.join();  // an earlier thread that ended by itself

  int r = CreateClientPipeInstance(path);
  if (stop_fd_ < 0) {
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) return 0;
  } else {
    uint64_t value;
    // The counter stays readable until it is read; left set, it would end the new thread at its
    // first poll.
    ssize_t ignored = read(stop_fd_, &value, sizeof(value));  // a stop of an earlier thread
    (void)ignored;
  }
  std::promise<void> ready;
  std::future<void> started = ready.get_future();
  thread_running_.store(true);
  try {
    thread_ = std::thread(&CNamedPipeClient::ThreadMain, this, path, &ready);
  } catch (...) {
    thread_running_.store(false);
    return 0;
  }
  // The thread uses the local promise by pointer and sets it after its first attempt, so an
  // OnConnected from that attempt has returned before Connect does.
  started.wait();
  return r == 0 ? 3 : r;
}

void CNamedPipeClient::ThreadMain(std::string path, std::promise<void>* ready) {
  bool first = true;
  bool keep_going = true;
  while (keep_going) {
    int wait_ms = kRetryIntervalMs;
    // A result of 2 on the first pass means ConnectPath opened the socket; connected_ is still 0
    // then, so OnConnected is raised from this thread as well.
    if (CreateClientPipeInstance(path) != 0) {
      if (!IsConnect()) {
        connected_.store(1);
        CompletedCreate();  // the user's OnConnected
      }
      wait_ms = -1;
    }
    if (first) {
      ready->set_value();
      first = false;
    }
    int fd;
    {
      std::lock_guard<std::mutex> lock(send_lock_);
      fd = fd_;
    }
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {fd, POLLIN, 0}};
    int r = poll(fds, fd >= 0 ? 2 : 1, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (r > 0 && fds[1].revents) {
      // The qualified call bypasses this class's override, whose stop signal would end this thread
      // and prevent a reconnect.
      if (!ReadOnce()) CNamedPipe::DisconnectPipeInstance(0);
      // With keep set the thread goes on and reconnects every interval until released.
      keep_going = keep_.load() ? true : IsConnect() != 0;
    }
  }
  thread_running_.store(false);
}

int CNamedPipeClient::SendData(const char* data, uint32_t length) {
  if (!data && length) return 0;
  // Held for the whole frame so that frames do not interleave, while send_lock_ is taken per
  // attempt. If the socket takes 60000 of 100000 bytes, the next attempt starts at offset 60000
  // with 40000 left.
  std::lock_guard<std::mutex> writer(write_lock_);
  ZKC_HANDLE connection = ZKC_INVALID_HANDLE;
  // A private copy of the descriptor to wait on without the socket's lock: the number itself may
  // be closed and reused by another thread meanwhile, the copy always means this connection.
  int wait_fd = -1;
  int result = 1;
  uint32_t done = 0;
  while (done < length) {
    ssize_t n;
    int error = 0;
    {
      std::lock_guard<std::mutex> lock(send_lock_);
      if (connection == ZKC_INVALID_HANDLE) connection = GetHandle();
      // The rest of a frame never goes to a connection made after its start.
      if (fd_ < 0 || closing_ || GetHandle() != connection) {
        result = 0;
        break;
      }
      n = send(fd_, data + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) error = errno;
      if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK) && wait_fd < 0) {
        wait_fd = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
      }
    }
    if (n > 0) {
      done += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && error == EINTR) continue;
    if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK) && wait_fd >= 0) {
      // Waits for room, but gives up when the client is being stopped.
      int stop_fd = stop_fd_.load();
      pollfd fds[2] = {{wait_fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
      int r = poll(fds, stop_fd >= 0 ? 2 : 1, -1);
      if ((r < 0 && errno != EINTR) || (r > 0 && stop_fd >= 0 && fds[1].revents)) {
        result = 0;
        break;
      }
      // Room, a hang-up and an interrupted wait all return to the locked check, which decides
      // whether the connection still stands.
      continue;
    }
    result = 0;
    break;
  }
  if (wait_fd >= 0) close(wait_fd);
  return result;
}

void CNamedPipeClient::DisconnectPipeInstance(int release) {
  // Signalled before the socket closes, so a thread woken by the closing also finds the stop and
  // ends instead of reconnecting.
  SignalStop();
  CNamedPipe::DisconnectPipeInstance(release);
}

void CNamedPipeClient::Disconnect() { DisconnectPipeInstance(0); }

void CNamedPipeClient::Release() {
  DisconnectPipeInstance(0);
  if (thread_.joinable()) thread_.join();
  DropRef();
}

extern "C" INamedPipe* CreateNamePipeClient(NS_IPC::INamePipeClitEvent* user) {
  return new (std::nothrow) CNamedPipeClient(user);
}
