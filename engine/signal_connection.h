// A signal handler that stays connected only as long as whoever it serves keeps it: the handler's
// data may then be a plain pointer to its owner.
#pragma once

#include <glib-object.h>

#include <vector>

namespace engine {

class SignalConnection {
 public:
  SignalConnection();
  // `destroy_data`, when given, frees `data` once the handler is gone, however it goes.
  SignalConnection(gpointer instance, const char* signal, GCallback handler, gpointer data,
                   GClosureNotify destroy_data = nullptr);
  ~SignalConnection();
  SignalConnection(SignalConnection&& other) noexcept;
  SignalConnection& operator=(SignalConnection&& other) noexcept;
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;

  // The instance may have died, or dropped its handlers, first: then there is nothing to undo.
  void Disconnect();
  bool IsConnected() const;

 private:
  // Weak: holding the instance would change when it dies.
  mutable GWeakRef instance_;
  gulong id_ = 0;
};

using SignalConnections = std::vector<SignalConnection>;

}  // namespace engine
