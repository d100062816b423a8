/*
 * Holds the current loop in a plain, unlocked pointer, so create and destroy loops while no other
 * thread calls Get.
 */
#include "browser/main_message_loop.h"

#include "common/logging.h"

namespace client {
namespace {
MainMessageLoop* g_main_message_loop = nullptr;
}

MainMessageLoop* MainMessageLoop::Get() { return g_main_message_loop; }

MainMessageLoop::MainMessageLoop() {
  TRELL_CHECK(!g_main_message_loop);
  g_main_message_loop = this;
}

MainMessageLoop::~MainMessageLoop() { g_main_message_loop = nullptr; }

}  // namespace client
