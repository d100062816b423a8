/*
 * Keeps a signal handler connected for as long as an object that can be moved but not copied holds
 * it, by the handler's id and a weak reference. Disconnect and IsConnected take a strong reference
 * for the length of their work, so the instance can't die midway. Destruction and move assignment
 * both go through Disconnect, which may be called repeatedly.
 */
#include "engine/signal_connection.h"

#include <utility>

namespace engine {

SignalConnection::SignalConnection() { g_weak_ref_init(&instance_, nullptr); }

SignalConnection::SignalConnection(gpointer instance, const char* signal, GCallback handler, gpointer data,
                                   GClosureNotify destroy_data)
    : id_(g_signal_connect_data(instance, signal, handler, data, destroy_data, GConnectFlags(0))) {
  g_weak_ref_init(&instance_, instance);
}

SignalConnection::~SignalConnection() {
  Disconnect();
  g_weak_ref_clear(&instance_);
}

SignalConnection::SignalConnection(SignalConnection&& other) noexcept : id_(std::exchange(other.id_, 0)) {
  gpointer instance = g_weak_ref_get(&other.instance_);
  // GObject tracks a GWeakRef by its address, so this one is set up afresh; the old one is emptied
  // but stays fit for its destructor to clear.
  g_weak_ref_init(&instance_, instance);
  g_weak_ref_set(&other.instance_, nullptr);
  if (instance) g_object_unref(instance);
}

SignalConnection& SignalConnection::operator=(SignalConnection&& other) noexcept {
  if (this == &other) return *this;
  Disconnect();
  id_ = std::exchange(other.id_, 0);
  gpointer instance = g_weak_ref_get(&other.instance_);
  g_weak_ref_set(&instance_, instance);
  g_weak_ref_set(&other.instance_, nullptr);
  if (instance) g_object_unref(instance);
  return *this;
}

void SignalConnection::Disconnect() {
  // Emptied before the handler goes: a destroy_data callback that comes back here finds nothing to
  // do.
  gulong id = std::exchange(id_, 0);
  gpointer instance = g_weak_ref_get(&instance_);
  g_weak_ref_set(&instance_, nullptr);
  if (!instance) return;
  // A widget's destruction drops every handler on it while the widget itself lives on.
  if (id && g_signal_handler_is_connected(instance, id)) g_signal_handler_disconnect(instance, id);
  g_object_unref(instance);
}

bool SignalConnection::IsConnected() const {
  if (!id_) return false;
  gpointer instance = g_weak_ref_get(&instance_);
  if (!instance) return false;
  bool connected = g_signal_handler_is_connected(instance, id_);
  g_object_unref(instance);
  return connected;
}

}  // namespace engine
