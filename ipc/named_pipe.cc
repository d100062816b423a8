#include "zkcipc/named_pipe.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "trace.h"

CNamedPipe::CNamedPipe(INamedPipeEvent* sink)
    : sink_(sink), recv_buffer_(new char[ZKC_RECV_BUFFER_SIZE]()) {}

CNamedPipe::~CNamedPipe() {
  std::lock_guard<std::mutex> lock(send_lock_);
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void CNamedPipe::DropRef() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void CNamedPipe::Release() {
  if (!server_) {
    DisconnectPipeInstance(0);
    return;
  }
  // Once marked, the worker may end and free this instance at any moment: nothing of it is read
  // after the lock is let go.
  INamedPipeOwner* server = server_;
  const ZKC_HANDLE id = id_;
  bool post;
  {
    std::lock_guard<std::mutex> lock(send_lock_);
    post = MarkForDisconnectLocked();
  }
  if (post) server->PostDisconnect(id);
}

bool CNamedPipe::MarkForDisconnectLocked() {
  if (disconnect_requested_) return false;
  disconnect_requested_ = true;
  send_queue_.clear();
  queued_bytes_ = 0;
  return true;
}

int CNamedPipe::Connect(const char*, uint32_t, int) { return 0; }
int CNamedPipe::ConnectW(const wchar_t*, uint32_t, int) { return 0; }

void CNamedPipe::Disconnect() {
  // A server instance only shuts the connection down; the worker then sees the end of the stream
  // and disconnects and releases the instance itself.
  std::lock_guard<std::mutex> lock(send_lock_);
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

int CNamedPipe::RecvData() { return fd_ >= 0 ? 1 : 0; }

void CNamedPipe::AttachSocket(int fd) {
  {
    std::lock_guard<std::mutex> lock(send_lock_);
    fd_ = fd;
    closing_ = false;
    kept_ = 0;
  }
  if (server_) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = id_;
    epoll_ctl(server_->port_epoll_fd(), EPOLL_CTL_ADD, fd, &ev);
  }
}

int CNamedPipe::CompletedCreate() {
  if (sink_) sink_->OnPipeCreated(this);
  return 1;
}

int CNamedPipe::CompletedConnect() {
  connected_.store(1, std::memory_order_release);
  if (sink_) sink_->OnPipeConnected(this);
  return 1;
}

bool CNamedPipe::FlushQueueLocked(std::vector<std::unique_ptr<tagCompletionOverlappedData>>* finished) {
  // Many small frames leave in one call: a host that is sent a stream of notifications would
  // otherwise cost one call per frame here, and fall behind a busy page.
  constexpr size_t kMaxBatch = 64;
  while (!send_queue_.empty()) {
    iovec parts[kMaxBatch];
    size_t count = 0;
    for (auto it = send_queue_.begin(); it != send_queue_.end() && count < kMaxBatch; ++it, ++count) {
      parts[count].iov_base = (*it)->data.get() + (*it)->done;
      parts[count].iov_len = (*it)->length - (*it)->done;
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    ssize_t n = sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      send_queue_.front()->last_error = errno;
      return false;
    }
    queued_bytes_ -= static_cast<size_t>(n);
    size_t sent = static_cast<size_t>(n);
    while (!send_queue_.empty()) {
      tagCompletionOverlappedData* record = send_queue_.front().get();
      size_t rest = record->length - record->done;
      if (sent < rest) {
        record->done += static_cast<uint32_t>(sent);
        break;
      }
      sent -= rest;
      record->done = record->length;
      finished->push_back(std::move(send_queue_.front()));
      send_queue_.pop_front();
    }
    if (!send_queue_.empty() && send_queue_.front()->done != 0) return true;  // the socket is full
  }
  return true;
}

tagCompletionOverlappedData::~tagCompletionOverlappedData() {
  if (lender && data) lender->Give(std::move(data));
}

std::unique_ptr<char[]> ZkcSendBufferPool::Take() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!kept_.empty()) {
      std::unique_ptr<char[]> buffer = std::move(kept_.back());
      kept_.pop_back();
      return buffer;
    }
  }
  return std::unique_ptr<char[]>(new (std::nothrow) char[kBufferSize]);
}

void ZkcSendBufferPool::Give(std::unique_ptr<char[]> buffer) {
  std::lock_guard<std::mutex> lock(lock_);
  if (kept_.size() < kMaxKept) kept_.push_back(std::move(buffer));
}

int CNamedPipe::SendData(const char* data, uint32_t length) {
  if (!data && length) return 0;
  auto record = std::make_unique<tagCompletionOverlappedData>();
  record->owner = this;
  record->operation = kOpSend;
  record->length = length;
  // Batches come from the pool; single frames are small enough for the allocator's own bins. The
  // server is alive while this instance is connected, which only the lock can tell.
  std::shared_ptr<ZkcSendBufferPool> pool;
  if (length > 16384) {
    std::lock_guard<std::mutex> lock(send_lock_);
    if (fd_ < 0 || disconnect_requested_) return 0;
    if (server_) pool = server_->send_buffers();
  }
  if (pool && length > 16384 && length <= ZkcSendBufferPool::kBufferSize) {
    record->data = pool->Take();
    record->lender = std::move(pool);
  } else {
    record->data.reset(new (std::nothrow) char[length ? length : 1]);
  }
  if (!record->data) return 0;
  if (length) std::memcpy(record->data.get(), data, length);

  std::vector<std::unique_ptr<tagCompletionOverlappedData>> finished;
  bool overflow = false;
  bool post = false;
  // Once marked for disconnection, the worker may free this instance as soon as the lock is let go.
  INamedPipeOwner* server = server_;
  const ZKC_HANDLE id = id_;
  {
    std::lock_guard<std::mutex> lock(send_lock_);
    if (fd_ < 0 || disconnect_requested_) return 0;
    send_queue_.push_back(std::move(record));
    queued_bytes_ += length;
    // While the worker waits for writability it owns the queue's progress; writing here as well
    // would let a later send overtake an earlier one.
    if (!want_write_) {
      if (!FlushQueueLocked(&finished)) {
        zkc::Trace("Host Send Failed: HostIndex=0x%x ErrorCode=%u\r\n", static_cast<unsigned>(id_),
                   static_cast<unsigned>(send_queue_.front()->last_error));
        send_queue_.clear();
        queued_bytes_ = 0;
        return 0;
      }
      if (!send_queue_.empty()) {
        want_write_ = true;
        if (server_) server_->WatchWritable(this, true);
      }
    }
    // A peer that does not read would otherwise make us hold everything ever sent to it. The
    // disconnection itself is the worker's, whichever thread is sending here.
    if (queued_bytes_ > ZKC_SEND_QUEUE_LIMIT) {
      zkc::Trace("Host Send Buffer Full: HostIndex=0x%x QueuedBytes=%zu\r\n", static_cast<unsigned>(id_),
                 queued_bytes_);
      overflow = true;
      post = MarkForDisconnectLocked();
    }
  }
  if (!finished.empty() && server) server->QueueSent(std::move(finished));
  if (post && server) server->PostDisconnect(id);
  return overflow ? 0 : 1;
}

void CNamedPipe::OnWritable() {
  std::vector<std::unique_ptr<tagCompletionOverlappedData>> finished;
  bool failed = false;
  {
    std::lock_guard<std::mutex> lock(send_lock_);
    if (fd_ < 0) return;
    failed = !FlushQueueLocked(&finished);
    if (failed) {
      send_queue_.clear();
      queued_bytes_ = 0;
    }
    if (send_queue_.empty() && want_write_) {
      want_write_ = false;
      if (server_) server_->WatchWritable(this, false);
    }
  }
  for (auto& record : finished) {
    zkc::Trace("Host Send Data: HostIndex=0x%x BytesTransferred=%u|%u|%u ErrorCode=%u\r\n",
               static_cast<unsigned>(id_), record->length, record->done, record->length, 0u);
    CompletedSend(std::move(record));
  }
  if (failed) DisconnectPipeInstance(1);
}

int CNamedPipe::CompletedSend(std::unique_ptr<tagCompletionOverlappedData> record) {
  if (!sink_) return 0;
  return sink_->OnDataSent(this, record->data.get(), record->length);
}

bool CNamedPipe::ReadOnce() {
  ssize_t n;
  {
    // Holding the lock across the non-blocking receive keeps a concurrent close from handing the
    // descriptor number to another socket between the check and the read.
    std::lock_guard<std::mutex> lock(send_lock_);
    if (fd_ < 0 || closing_ || disconnect_requested_) return false;
    do {
      n = recv(fd_, recv_buffer_.get() + kept_, ZKC_RECV_BUFFER_SIZE - kept_, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  if (n <= 0) {
    zkc::Trace("GetQueuedCompletionStatus: HostIndex=0x%x ErrCode=%u BytesTransferred=%u "
               "CompletionOverlapped=0x%x|%u\r\n",
               static_cast<unsigned>(id_), static_cast<unsigned>(n < 0 ? errno : 0), 0u, 0u,
               static_cast<unsigned>(kOpRecv));
    return false;
  }
  if (zkc::TraceEnabled()) {
    zkc::Trace("Host Recv Data: HostIndex=0x%x BytesTransferred=%u|%u|%u ErrorCode=%u\r\n",
               static_cast<unsigned>(id_), static_cast<unsigned>(n), kept_,
               ZKC_RECV_BUFFER_SIZE - kept_, 0u);
  }
  CompletedRecv(static_cast<uint32_t>(n));
  if (kept_ >= ZKC_RECV_BUFFER_SIZE) {
    // A frame that never completes would otherwise hold the connection with a full buffer forever.
    zkc::Trace("Host Recv Buffer Full: HostIndex=0x%x KeptBytes=%u\r\n", static_cast<unsigned>(id_),
               kept_);
    return false;
  }
  return true;
}

uint32_t CNamedPipe::CompletedRecv(uint32_t bytes) {
  uint32_t total = kept_ + bytes;
  uint32_t keep = 0;
  if (sink_) keep = std::min(total, sink_->OnDataReceived(this, recv_buffer_.get(), total));
  if (keep != 0 && keep < total) std::memmove(recv_buffer_.get(), recv_buffer_.get() + total - keep, keep);
  kept_ = keep;
  return keep;
}

void CNamedPipe::DisconnectPipeInstance(int release) {
  // Two threads may end a connection at once (a client's own thread and its user): whoever marks
  // it under the lock raises the disconnection, the other leaves it alone. A listening instance
  // without a socket hears of its end the same way.
  bool mine = false;
  {
    std::lock_guard<std::mutex> lock(send_lock_);
    if (!closing_ && GetHandle() != ZKC_INVALID_HANDLE) {
      closing_ = true;
      mine = true;
    }
  }
  if (mine) {
    // The sink hears of the disconnection while the handle is still valid and sends still work.
    if (sink_) sink_->OnPipeDisconnected(this);
    std::lock_guard<std::mutex> lock(send_lock_);
    int fd = fd_;
    fd_ = -1;
    send_queue_.clear();
    queued_bytes_ = 0;
    want_write_ = false;
    if (fd >= 0) {
      // Closing under the lock means no sender can write to a descriptor number reused meanwhile;
      // the shutdown ends the stream also for a client sender still waiting on a copy of it.
      if (server_ && server_->port_epoll_fd() >= 0) epoll_ctl(server_->port_epoll_fd(), EPOLL_CTL_DEL, fd, nullptr);
      shutdown(fd, SHUT_RDWR);
      close(fd);
    }
    handle_.store(ZKC_INVALID_HANDLE, std::memory_order_release);
  }
  connected_.store(0, std::memory_order_release);
  monitor_.store(0, std::memory_order_relaxed);
  if (release) {
    INamedPipeEvent* sink = sink_;
    sink_ = nullptr;
    if (sink && sink->OnPipeRelease(this)) {
      if (server_) server_->ForgetInstance(this);
      DropRef();
    }
  }
}
