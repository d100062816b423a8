// zkcipc: a local stream transport with a server side (one worker thread, or the caller's own event
// loop; any number of clients) and a client side. Everything a host program needs is in this header; no exception ever leaves
// the library, failures show in return values and in trace lines (ZKCIPC_TRACE=1 or a file path).
//
// A pipe name NAME maps to the Unix domain socket <runtime dir>/NAME, where the runtime dir is
// $XDG_RUNTIME_DIR (absolute, ours, mode 0700) or /tmp/trell-<uid>. Only peers of our own uid are
// accepted.
#pragma once

#include <cstdint>

#if defined(ZKCIPC_BUILDING)
#define ZKCIPC_EXPORT __attribute__((visibility("default")))
#else
#define ZKCIPC_EXPORT
#endif

// A pipe handle is a connection id, never a file descriptor: ids are never reused while the
// process runs, so a stale id can never reach another connection.
using ZKC_HANDLE = uint32_t;
inline constexpr ZKC_HANDLE ZKC_INVALID_HANDLE = 0xFFFFFFFFu;
inline constexpr uint32_t ZKC_RECV_BUFFER_SIZE = 65536;
// Bytes a server instance holds for a peer that does not read. A peer that lets more pile up is
// disconnected, so that one stalled host cannot grow the server's memory without limit.
inline constexpr uint32_t ZKC_SEND_QUEUE_LIMIT = 4u << 20;

class INamedPipe;

// Event sink of a pipe instance. On the server every event but the first instance's OnPipeCreated
// arrives on the server's worker thread (or inside DispatchEvents on the caller's loop), one at a
// time.
class ZKCIPC_EXPORT INamedPipeEvent {
 public:
  virtual void OnPipeCreated(INamedPipe* pipe) = 0;
  virtual void OnPipeConnected(INamedPipe* pipe) = 0;
  // The handle is still valid during the call, so it can serve as a key.
  virtual int OnPipeDisconnected(INamedPipe* pipe) = 0;
  virtual int OnDataSent(INamedPipe* pipe, const char* data, uint32_t count) = 0;
  // `data` holds every unconsumed byte (an earlier kept tail, then the new bytes); returns how
  // many trailing bytes to keep for the next call.
  virtual uint32_t OnDataReceived(INamedPipe* pipe, const char* data, uint32_t count) = 0;
  // Raised once when the instance is finally disconnected; non-zero lets it destroy itself.
  virtual int OnPipeRelease(INamedPipe* pipe) = 0;

 protected:
  ~INamedPipeEvent() = default;
};

class ZKCIPC_EXPORT INamedPipe {
 public:
  // Client: destroys the object. Server instance: from any thread, has the worker disconnect and
  // release it (OnPipeDisconnected, then OnPipeRelease, both on the worker); the pointer must not
  // be used after the call.
  virtual void Release() = 0;
  virtual ZKC_HANDLE GetHandle() = 0;
  virtual int IsClientPipe() = 0;
  virtual void SetContext(uint32_t context) = 0;
  virtual uint32_t GetContext() = 0;
  virtual void SetMonitor(int monitor) = 0;
  virtual int IsMonitor() = 0;
  // Client: 1 connected at once, 2 already had a connection, 3 not yet (its thread keeps trying),
  // 4 its thread already runs, 0 failure. Server instance: 0.
  virtual int Connect(const char* name, uint32_t timeout, int keep) = 0;
  virtual int ConnectW(const wchar_t* name, uint32_t timeout, int keep) = 0;
  virtual int IsConnect() = 0;
  virtual void Disconnect() = 0;
  // Safe from any thread. Sends of one instance leave in call order and never interleave. A server
  // instance whose peer leaves more than ZKC_SEND_QUEUE_LIMIT bytes unread is disconnected.
  virtual int SendData(const char* data, uint32_t length) = 0;
  virtual int RecvData() = 0;

 protected:
  ~INamedPipe() = default;
};

class ZKCIPC_EXPORT INamedPipeServerRoutine {
 public:
  virtual void OnNamedPipe(INamedPipe* pipe) = 0;

 protected:
  ~INamedPipeServerRoutine() = default;
};

class CNamedPipe;

class ZKCIPC_EXPORT INamedPipeServer {
 public:
  // Stops the server and destroys it.
  virtual void Release() = 0;
  virtual CNamedPipe* Start(const char* name, INamedPipeEvent* sink, int count) = 0;
  // Returns the listening instance, or null. `count` is accepted and ignored.
  virtual CNamedPipe* StartW(const wchar_t* name, INamedPipeEvent* sink, int count) = 0;
  virtual int IsRunning() = 0;
  virtual int Stop() = 0;
  virtual int GetPipeCount() = 0;
  // The pointer is not kept alive: use it on the worker thread only, or send with SendToPipe.
  virtual INamedPipe* FindPipe(ZKC_HANDLE handle) = 0;
  virtual void RemovePipe(ZKC_HANDLE handle) = 0;
  // Connected instances only, ascending handle order, with the server's lock held.
  virtual void For_Each_NamedPipe(INamedPipeServerRoutine* routine) = 0;
  // Sends on the connected instance with this handle, keeping it alive for the call: the safe way
  // to send from another thread while the worker may disconnect and release that instance.
  // Returns 0 when no connected instance has the handle or the send fails.
  virtual int SendToPipe(ZKC_HANDLE handle, const char* data, uint32_t length) = 0;
  // Bytes sent to the connected instance with this handle that its socket has not taken yet; 0
  // when there is no such instance. A sender that holds back while this is high keeps a slow peer
  // below ZKC_SEND_QUEUE_LIMIT; OnDataSent is raised as the queue shrinks. Safe from any thread.
  virtual uint32_t GetQueuedBytes(ZKC_HANDLE handle) = 0;

  // Serving from the caller's own event loop instead of a worker thread, so that what a peer sends
  // reaches the caller without a hand-off between threads. Called before Start: the server then
  // starts no thread, and the caller runs DispatchEvents whenever GetEventFd() is readable, always
  // on the same thread; every event is raised there, and "the worker" above means that thread.
  // Returns 0 once the server has started.
  virtual int UseCallerLoop() = 0;
  // The descriptor to watch for readability while the server runs; -1 otherwise.
  virtual int GetEventFd() = 0;
  // Handles whatever is ready, without waiting; returns 0 once the server has stopped.
  virtual int DispatchEvents() = 0;

 protected:
  ~INamedPipeServer() = default;
};

namespace NS_IPC {

// Callbacks of a client connection; all but a user-initiated OnDisconnected run on the client's
// own thread.
class ZKCIPC_EXPORT INamePipeClitEvent {
 public:
  virtual void OnConnected() = 0;
  virtual void OnDisconnected() = 0;
  virtual int OnDataSent(const char* data, uint32_t count) = 0;
  virtual uint32_t OnDataReceived(const char* data, uint32_t count) = 0;
  // Never called by the library.
  virtual void OnReserved() {}

 protected:
  ~INamePipeClitEvent() = default;
};

}  // namespace NS_IPC

extern "C" {
ZKCIPC_EXPORT INamedPipeServer* CreateNamedPipeServer();
ZKCIPC_EXPORT INamedPipe* CreateNamePipeClient(NS_IPC::INamePipeClitEvent* user);
}
