#pragma once

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "zkcipc/named_pipe.h"
#include "zkcipc/zkcipc.h"

// Adapts the instance events to the user's simpler client interface.
class CNamedPipeClientEvent : public INamedPipeEvent {
 public:
  explicit CNamedPipeClientEvent(NS_IPC::INamePipeClitEvent* user) : user_(user) {}

  void OnPipeCreated(INamedPipe*) override {
    if (user_) user_->OnConnected();
  }
  void OnPipeConnected(INamedPipe*) override {}
  int OnPipeDisconnected(INamedPipe*) override {
    if (user_) user_->OnDisconnected();
    return 0;
  }
  int OnDataSent(INamedPipe*, const char* data, uint32_t count) override {
    return user_ ? user_->OnDataSent(data, count) : 1;
  }
  uint32_t OnDataReceived(INamedPipe*, const char* data, uint32_t count) override {
    return user_ ? user_->OnDataReceived(data, count) : 0;
  }
  // The library never destroys a client on disconnection; only Release does.
  int OnPipeRelease(INamedPipe*) override { return 0; }

 private:
  NS_IPC::INamePipeClitEvent* user_;
};

class CNamedPipeClient : public CNamedPipe {
 public:
  explicit CNamedPipeClient(NS_IPC::INamePipeClitEvent* user);
  ~CNamedPipeClient() override;

  void Release() override;
  int Connect(const char* name, uint32_t timeout, int keep) override;
  int ConnectW(const wchar_t* name, uint32_t timeout, int keep) override;
  void Disconnect() override;
  int SendData(const char* data, uint32_t length) override;
  void DisconnectPipeInstance(int release) override;

 private:
  int ConnectPath(const std::string& path, int keep);
  // 2 when a connection exists, 1 when one was made now, 0 when the server is not there.
  int CreateClientPipeInstance(const std::string& path);
  void ThreadMain(std::string path, std::promise<void>* ready);
  void SignalStop();

  CNamedPipeClientEvent event_;
  std::thread thread_;
  std::atomic<bool> thread_running_{false};
  std::atomic<int> stop_fd_{-1};
  std::atomic<int> keep_{0};
  // Keeps the frames of concurrent senders whole. Held across waits for room, so it is never the
  // socket's lock, which the reading thread needs meanwhile to drain the peer.
  std::mutex write_lock_;
};
