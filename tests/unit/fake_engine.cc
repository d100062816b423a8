// The engine seam for logic tests: no GTK, no WebKit, just the calls the browser logic makes.
#include "common/command_line.h"
#include "engine/engine.h"
#include "engine/request_hooks.h"

namespace engine {
namespace {
client::CommandLine g_command_line;
}

int ExecuteProcess(const client::CommandLine& command_line, App*) { return command_line.HasSwitch("type") ? 0 : -1; }

bool Initialize(const Settings&, App* app) {
  g_command_line = client::CommandLine();
  if (app) app->OnBeforeCommandLineProcessing("", g_command_line);
  return true;
}

void Shutdown() {}
void PrepareWebProcess() {}
const client::CommandLine& EngineCommandLine() { return g_command_line; }
bool CurrentlyOnUIThread() { return true; }
void PostUITask(std::function<void()> task) { task(); }
uint64_t HoldDeliveringChannel() { return 0; }
void ReleaseChannel(uint64_t) {}
void SetTestOriginHandler(TestOriginHandler) {}

}  // namespace engine
