// CNamedPipe: one end of one connection. Hosts normally only need <zkcipc/zkcipc.h>; this header
// is for code that extends the library's classes.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "zkcipc/zkcipc.h"

class ZkcSendBufferPool;

// Operation codes of the records the worker completes.
enum ZkcOperation : uint32_t { kOpExit = 0, kOpConnect = 1, kOpDisconnect = 2, kOpRecv = 3, kOpSend = 4 };

// One queued or completed send: the instance owns a copy of the caller's bytes until the worker
// has reported it with OnDataSent.
struct tagCompletionOverlappedData {
  CNamedPipe* owner = nullptr;
  uint32_t operation = kOpSend;
  uint32_t length = 0;
  std::unique_ptr<char[]> data;
  uint32_t done = 0;
  int last_error = 0;
  // Where `data` came from when it was lent by a pool; it goes back there with the record.
  std::shared_ptr<ZkcSendBufferPool> lender;

  tagCompletionOverlappedData() = default;
  tagCompletionOverlappedData(const tagCompletionOverlappedData&) = delete;
  tagCompletionOverlappedData& operator=(const tagCompletionOverlappedData&) = delete;
  ~tagCompletionOverlappedData();
};

// Send buffers kept for reuse. A host sent a stream of notifications gets a record per batch, and
// a fresh allocation for each would fault its pages in every time. Safe from any thread.
class ZkcSendBufferPool {
 public:
  static constexpr uint32_t kBufferSize = 128u << 10;
  static constexpr size_t kMaxKept = 32;
  // A buffer of kBufferSize bytes, or null when memory runs out.
  std::unique_ptr<char[]> Take();
  void Give(std::unique_ptr<char[]> buffer);

 private:
  std::mutex lock_;
  std::vector<std::unique_ptr<char[]>> kept_;
};

// What a server instance needs of the server that owns it, and no more.
class INamedPipeOwner {
 public:
  virtual int port_epoll_fd() const = 0;
  virtual const std::shared_ptr<ZkcSendBufferPool>& send_buffers() const = 0;
  // Worker thread: whether the instance waits for its socket to take more bytes.
  virtual void WatchWritable(CNamedPipe* pipe, bool on) = 0;
  // Finished sends, to be reported on the worker thread.
  virtual void QueueSent(std::vector<std::unique_ptr<tagCompletionOverlappedData>> records) = 0;
  // An instance destroying itself: no lookup may return it afterwards.
  virtual void ForgetInstance(CNamedPipe* pipe) = 0;
  // Any thread: the worker is to disconnect and release the instance with this handle.
  virtual void PostDisconnect(ZKC_HANDLE handle) = 0;

 protected:
  ~INamedPipeOwner() = default;
};

class ZKCIPC_EXPORT CNamedPipe : public INamedPipe {
 public:
  explicit CNamedPipe(INamedPipeEvent* sink);
  CNamedPipe(const CNamedPipe&) = delete;
  CNamedPipe& operator=(const CNamedPipe&) = delete;

  // INamedPipe
  // A server instance hands its end to the worker, which raises OnPipeDisconnected and
  // OnPipeRelease there: every event of a server instance belongs to the worker thread.
  void Release() override;
  ZKC_HANDLE GetHandle() override { return handle_.load(std::memory_order_acquire); }
  int IsClientPipe() override { return client_; }
  void SetContext(uint32_t context) override { context_ = context; }
  uint32_t GetContext() override { return context_; }
  void SetMonitor(int monitor) override { monitor_.store(monitor, std::memory_order_relaxed); }
  int IsMonitor() override { return monitor_.load(std::memory_order_relaxed); }
  int Connect(const char* name, uint32_t timeout, int keep) override;
  int ConnectW(const wchar_t* name, uint32_t timeout, int keep) override;
  int IsConnect() override { return connected_.load(std::memory_order_acquire); }
  void Disconnect() override;
  // A server instance queues what the socket does not take at once; a peer that lets more than
  // ZKC_SEND_QUEUE_LIMIT bytes pile up is disconnected by the worker and the send returns 0.
  int SendData(const char* data, uint32_t length) override;
  int RecvData() override;

  virtual ~CNamedPipe();
  virtual int CompletedCreate();
  virtual int CompletedConnect();
  // Worker thread: reports one finished send and frees its record.
  virtual int CompletedSend(std::unique_ptr<tagCompletionOverlappedData> record);
  // `bytes` new bytes were appended after the kept tail; asks the sink and keeps its tail.
  virtual uint32_t CompletedRecv(uint32_t bytes);
  virtual void DisconnectPipeInstance(int release);

  // Instances are shared between the worker and threads that send on them; the last reference
  // destroys the object.
  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void DropRef();

  // Server side: takes an accepted socket; the instance becomes connected on CompletedConnect.
  void AttachSocket(int fd);
  void SetNamedPipeInterface(INamedPipeOwner* server) { server_ = server; }
  // The reading thread: one receive; false when the connection has ended and must be torn down.
  bool ReadOnce();
  // Worker thread: the socket takes more bytes again.
  void OnWritable();
  // The id the instance was created with; GetHandle reads invalid once it is disconnected.
  ZKC_HANDLE id() const { return id_; }
  void AssignId(ZKC_HANDLE id) {
    id_ = id;
    handle_.store(id, std::memory_order_release);
  }
  void DetachSink() { sink_ = nullptr; }
  // Bytes queued and not yet written to the socket.
  size_t QueuedBytes() {
    std::lock_guard<std::mutex> lock(send_lock_);
    return queued_bytes_;
  }
  int GetFd() const { return fd_; }

 protected:
  // Writes as much of the queue as the socket takes; the lock must be held.
  bool FlushQueueLocked(std::vector<std::unique_ptr<tagCompletionOverlappedData>>* finished);
  // Stops all traffic and drops the queue; true for the first caller, who must then ask the
  // worker to end the instance (PostDisconnect). The lock must be held.
  bool MarkForDisconnectLocked();
  INamedPipeEvent* sink() const { return sink_; }

  ZKC_HANDLE id_ = ZKC_INVALID_HANDLE;
  std::atomic<ZKC_HANDLE> handle_{ZKC_INVALID_HANDLE};
  INamedPipeOwner* server_ = nullptr;
  INamedPipeEvent* sink_;
  uint32_t context_ = 0;
  // Cleared by whichever thread ends the connection, read by any.
  std::atomic<int> monitor_{0};
  std::atomic<int> connected_{0};
  int client_ = 0;

  // The socket and the send queue are shared with every sending thread.
  std::mutex send_lock_;
  int fd_ = -1;
  // Set by the one caller that raises the disconnection of the current connection.
  bool closing_ = false;
  // The worker has been asked to end this instance; nothing is sent or read any more.
  bool disconnect_requested_ = false;
  bool want_write_ = false;
  std::deque<std::unique_ptr<tagCompletionOverlappedData>> send_queue_;
  // Bytes of the queue not yet written to the socket.
  size_t queued_bytes_ = 0;

  // Receive state is touched only by the thread that reads (the worker or the client thread).
  std::unique_ptr<char[]> recv_buffer_;
  uint32_t kept_ = 0;

 private:
  std::atomic<int> refs_{1};
};
