#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zkcipc/named_pipe.h"
#include "zkcipc/zkcipc.h"

class CNamedPipeServer;

// The epoll loop of one server: one worker thread (or the caller's loop, through Dispatch) that
// accepts, reads, finishes queued writes and raises every instance event. A stop eventfd ends it;
// a wake eventfd brings it finished sends from other threads.
class CCompletionPort {
 public:
  explicit CCompletionPort(CNamedPipeServer* owner) : owner_(owner) {}
  ~CCompletionPort() { Stop(); }

  // Returns the number of workers (1), or 0 on failure. With `own_thread` false no thread starts:
  // the caller runs Dispatch.
  int Create(bool own_thread);
  void Stop();
  bool IsRunning() const { return running_.load(std::memory_order_acquire); }
  bool OnWorkerThread() const;
  int epoll_fd() const { return epoll_fd_; }
  void Wake();
  // The caller's loop: handles what is ready without waiting; false once stopped.
  bool Dispatch();

 private:
  void WorkerLoop();
  // One batch of ready events, then the finished sends and the disconnections; false on stop.
  bool HandleEvents(const struct epoll_event* events, int count);

  CNamedPipeServer* owner_;
  int epoll_fd_ = -1;
  int stop_fd_ = -1;
  int wake_fd_ = -1;
  std::thread worker_;
  std::thread::id worker_id_;
  bool own_thread_ = true;
  std::atomic<bool> running_{false};
};

class CNamedPipeServer : public INamedPipeServer, public INamedPipeOwner {
 public:
  CNamedPipeServer();
  virtual ~CNamedPipeServer();

  // INamedPipeServer
  void Release() override;
  CNamedPipe* Start(const char* name, INamedPipeEvent* sink, int count) override;
  CNamedPipe* StartW(const wchar_t* name, INamedPipeEvent* sink, int count) override;
  int UseCallerLoop() override;
  int GetEventFd() override { return port_.IsRunning() ? port_.epoll_fd() : -1; }
  int DispatchEvents() override { return port_.Dispatch() ? 1 : 0; }
  int IsRunning() override { return port_.IsRunning(); }
  int Stop() override;
  int GetPipeCount() override;
  INamedPipe* FindPipe(ZKC_HANDLE handle) override;
  void RemovePipe(ZKC_HANDLE handle) override;
  void For_Each_NamedPipe(INamedPipeServerRoutine* routine) override;
  int SendToPipe(ZKC_HANDLE handle, const char* data, uint32_t length) override;
  uint32_t GetQueuedBytes(ZKC_HANDLE handle) override;

  // INamedPipeOwner, for instances and the worker.
  int port_epoll_fd() const override { return port_.epoll_fd(); }
  const std::shared_ptr<ZkcSendBufferPool>& send_buffers() const override { return send_buffers_; }
  void WatchWritable(CNamedPipe* pipe, bool on) override;
  void QueueSent(std::vector<std::unique_ptr<tagCompletionOverlappedData>> records) override;
  // Leaves both maps.
  void ForgetInstance(CNamedPipe* pipe) override;
  void PostDisconnect(ZKC_HANDLE handle) override;

 private:
  friend class CCompletionPort;

  CNamedPipe* StartOnPath(const std::string& path, INamedPipeEvent* sink);
  CNamedPipe* CreatePipeInstance(INamedPipeEvent* sink);
  void CreateNextInstance();
  bool OpenListeningSocket(const std::string& path);
  void CloseListeningSocket();

  // Worker thread.
  void AcceptClients();
  void HandleInstanceEvent(ZKC_HANDLE handle, uint32_t events);
  void DrainSent();
  void DrainDisconnects();
  CNamedPipe* TakeLiveInstance(ZKC_HANDLE handle);

  CCompletionPort port_;
  // Shared with the records that borrow from it, which may outlive the server.
  std::shared_ptr<ZkcSendBufferPool> send_buffers_ = std::make_shared<ZkcSendBufferPool>();

  std::mutex map_lock_;
  std::map<ZKC_HANDLE, CNamedPipe*> pipe_map_;

  // Every instance not yet destroyed, by handle; the worker finds instances here.
  std::mutex live_lock_;
  std::map<ZKC_HANDLE, CNamedPipe*> live_;

  std::mutex sent_lock_;
  std::vector<std::unique_ptr<tagCompletionOverlappedData>> sent_;

  // Instances other threads asked the worker to end, by handle.
  std::mutex disconnect_lock_;
  std::vector<ZKC_HANDLE> disconnects_;

  std::string path_;
  bool on_caller_loop_ = false;
  int listen_fd_ = -1;
  INamedPipeEvent* sink_ = nullptr;
  CNamedPipe* listening_ = nullptr;
};

// Epoll keys below the first connection id are reserved for the server's own descriptors.
inline constexpr uint64_t kStopKey = uint64_t{1} << 40;
inline constexpr uint64_t kWakeKey = kStopKey + 1;
inline constexpr uint64_t kListenKey = kStopKey + 2;
