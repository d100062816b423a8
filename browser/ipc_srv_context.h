#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "zkcipc/zkcipc.h"

namespace client {

// The host link's end of the transport: hears connections and bytes on the transport's worker
// thread, cuts the stream into frames and hands each whole frame to the main thread.
class IPCSrvContext : public INamedPipeEvent {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // Worker thread: `connected` is 1 when a host connected, 0 when it left.
    virtual void OnConnectionStateChanged(uint32_t connection_id, const int& connected) = 0;
    // Main thread: one complete frame, carrying the connection it arrived on at offset 8.
    virtual int OnHostCommand(const std::vector<uint8_t>& frame) = 0;
  };

  static IPCSrvContext* GetInstance();

  INamedPipeServer* server() const { return server_; }
  void set_server(INamedPipeServer* server) { server_ = server; }
  Delegate* delegate() const { return delegate_.load(); }
  void set_delegate(Delegate* delegate) { delegate_.store(delegate); }

  // Sends one whole frame on a live connection; dropped when the connection has gone.
  bool Send(uint32_t connection_id, const std::vector<uint8_t>& frame);
  // Stops serving and forgets the delegate, so that no event reaches a context being destroyed.
  void Stop();

  // INamedPipeEvent
  void OnPipeCreated(INamedPipe* pipe) override;
  void OnPipeConnected(INamedPipe* pipe) override;
  int OnPipeDisconnected(INamedPipe* pipe) override;
  int OnDataSent(INamedPipe* pipe, const char* data, uint32_t count) override;
  uint32_t OnDataReceived(INamedPipe* pipe, const char* data, uint32_t count) override;
  int OnPipeRelease(INamedPipe* pipe) override;

  // The scanner on its own: posts every complete frame in `data` for `connection_id` and returns
  // how many trailing bytes to keep.
  uint32_t ScanFrames(uint32_t connection_id, const uint8_t* data, uint32_t count);

 private:
  IPCSrvContext() = default;
  void DispatchFrame(const std::vector<uint8_t>& frame);

  INamedPipeServer* server_ = nullptr;
  std::atomic<Delegate*> delegate_{nullptr};
};

}  // namespace client
