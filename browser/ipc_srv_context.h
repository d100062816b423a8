#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "zkcipc/zkcipc.h"

typedef struct _GSource GSource;

namespace client {

// The host link's end of the transport: hears connections and bytes (on the main loop, or on the
// transport's worker thread where it has one), cuts the stream into frames and hands each whole
// frame to the main thread.
class IPCSrvContext : public INamedPipeEvent {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // The transport's thread (the main thread when it serves on the main loop): `connected` is 1
    // when a host connected, 0 when it left.
    virtual void OnConnectionStateChanged(uint32_t connection_id, const int& connected) = 0;
    // Main thread: one complete frame, carrying the connection it arrived on at offset 8.
    virtual int OnHostCommand(const std::vector<uint8_t>& frame) = 0;
    // Main thread: a connection watched with WatchDrain has drained or gone.
    virtual void OnHostDrained(uint32_t /*connection_id*/) {}
  };

  static IPCSrvContext* GetInstance();

  INamedPipeServer* server() const { return server_; }
  void set_server(INamedPipeServer* server) { server_ = server; }
  Delegate* delegate() const { return delegate_.load(); }
  void set_delegate(Delegate* delegate) { delegate_.store(delegate); }

  // Sends one whole frame on a live connection; dropped when the connection has gone. On the main
  // thread a connection's first frame in a turn of the main loop leaves at once and the turn's
  // later ones are sent together when it ends (or once kGatherLimit bytes wait): a page calling
  // in a tight loop then costs one write per batch, not one per frame.
  bool Send(uint32_t connection_id, const std::vector<uint8_t>& frame);
  // Main thread: sends what the current turn has gathered.
  void EndTurn();
  // Once the main loop runs, the transport is served there (it must have been started on the
  // caller's loop): a host's frames then reach the main thread without a hand-off.
  void ServeOnMainLoop();
  // Bytes sent on the connection that its host has not taken yet.
  uint32_t QueuedBytes(uint32_t connection_id);
  // The delegate hears OnHostDrained once the connection's queue has fallen to `low` bytes or the
  // connection has gone; false, and nothing is heard, when it already has.
  bool WatchDrain(uint32_t connection_id, uint32_t low);
  // Forgets the watch, so that a later one is not answered by this one's news.
  void UnwatchDrain(uint32_t connection_id);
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
  // Worker thread: tells the delegate when a watched connection has drained (or, with `gone`, ended).
  void CheckDrained(uint32_t connection_id, bool gone);

  bool SendNow(uint32_t connection_id, const uint8_t* data, size_t size);
  void MarkTurn();
  // The main loop's dispatch of the transport's descriptor (a GSourceFunc's signature).
  static int DispatchTransport(GSource* source, int (*callback)(void*), void* data);

  static constexpr size_t kGatherLimit = 64u << 10;
  struct Gathered {
    std::vector<uint8_t> bytes;
    bool sent_this_turn = false;
  };
  // Main thread only.
  std::map<uint32_t, Gathered> gathered_;
  // Ready while a turn has gathered something; it asks the loop by its prepare and check alone,
  // because a ready time set per turn costs the loop a wake-up write and read each time.
  GSource* turn_end_ = nullptr;
  bool turn_pending_ = false;
  // Main thread: watches the transport's descriptor.
  GSource* transport_watch_ = nullptr;

  INamedPipeServer* server_ = nullptr;
  std::atomic<Delegate*> delegate_{nullptr};
  // Watched connections and the queue size each waits for.
  std::mutex watch_lock_;
  std::map<uint32_t, uint32_t> watched_;
  std::atomic<bool> watching_{false};
};

}  // namespace client
