/*
 * Tracks the one live MainContext: its constructor registers it, its destructor clears it, and
 * otherwise Get returns null.
 */
#include "browser/main_context.h"

#include "common/logging.h"

namespace client {
namespace {
MainContext* g_main_context = nullptr;
}

MainContext* MainContext::Get() { return g_main_context; }

MainContext::MainContext() {
  TRELL_CHECK(!g_main_context);
  g_main_context = this;
}

MainContext::~MainContext() { g_main_context = nullptr; }

}  // namespace client
