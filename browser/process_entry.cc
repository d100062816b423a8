/*
 * Decides early whether this process should run at all, then carries the browser role from
 * settings to shutdown. A browser process must have the launch switch and win the instance lock;
 * other roles skip both checks. The engine then gets its turn, and a non-negative code from it
 * ends the process. Otherwise the context fills the settings, which pick the message loop, and the
 * loop runs only after the context has initialized.
 */
#include "browser/process_entry.h"

#include <memory>

#include "browser/client_app_browser.h"
#include "browser/client_app_other.h"
#include "browser/main_context_impl.h"
#include "browser/main_message_loop_multithreaded_win.h"
#include "browser/main_message_loop_std.h"
#include "browser/root_window_manager_impl.h"
#include "common/command_line.h"
#include "common/logging.h"
#include "common/process_type.h"
#include "engine/engine.h"
#include "platform/cache_dir.h"
#include "platform/instance_lock.h"
#include "platform/instance_window.h"
#include "platform/paths.h"
#include "platform/x11_window.h"

namespace client {
namespace {

constexpr char kLaunchSwitch[] = "start-from-trell";
// Serves twice: alone it finds the running instance's window, and with the suffix it names the
// lock.
constexpr char kInstanceTitle[] = "APP_TRELLEXTERNAL";
constexpr char kInstanceMutexSuffix[] = "qz_vx_global_only_mutex";

int IsAlreadyRunning() {
  switch (platform::AcquireInstanceLock(std::string(kInstanceTitle) + kInstanceMutexSuffix)) {
    case platform::InstanceLockResult::kHeldElsewhere:
    case platform::InstanceLockResult::kAccessDenied:
      return -1;
    default:
      return 0;  // any other failure: run as the only instance
  }
}

int PokeRunningInstance() {
  platform::PokeInstanceWindow(kInstanceTitle);
  return 0;
}

std::unique_ptr<RootWindowManager> CreateRootWindowManager(bool terminate, RootWindowManager::Delegate* delegate) {
  return std::make_unique<RootWindowManagerImpl>(terminate, delegate);
}

}  // namespace

int RunProcessEntry(int argc, char** argv) {
  CommandLine command_line(argc, argv);
  ProcessType process_type = ProcessTypeOf(command_line);

  // Only the browser role is checked, since a helper process would find the lock already held by
  // its browser and quit.
  if (process_type == ProcessType::kBrowser) {
    if (!command_line.HasSwitch(kLaunchSwitch)) return 0;
    if (IsAlreadyRunning() != 0) {
      PokeRunningInstance();
      return -1;
    }
  }

  // Declared before the context, which is handed the raw pointer, so that it is destroyed after
  // it.
  std::unique_ptr<ClientApp> app;
  if (process_type == ProcessType::kBrowser) {
    app = std::make_unique<ClientAppBrowser>();
  } else {
    app = std::make_unique<ClientAppOther>();
  }
  int exit_code = engine::ExecuteProcess(command_line, app.get());
  if (exit_code >= 0) return exit_code;

  auto context = std::make_unique<MainContextImpl>(command_line, true, CreateRootWindowManager);

  engine::Settings settings;
  context->FillEngineSettings(&settings);

  std::unique_ptr<MainMessageLoop> loop;
  // The settings must be filled by now, because they decide which loop is built.
  if (settings.multi_threaded_message_loop) {
    loop = std::make_unique<MainMessageLoopMultithreadedWin>();
  } else {
    loop = std::make_unique<MainMessageLoopStd>();
  }

  // The cache always lives beside the program, whatever "cache-path" said.
  std::string preferred = platform::ModuleDirectory() + "cache/";
  // The result may be another folder. With a module directory of "/opt/app/", anything but
  // "/opt/app/cache/" is logged as a fallback.
  settings.cache_path = platform::CacheDirectory(platform::ModuleDirectory());
  if (settings.cache_path != preferred) {
    TRELL_LOG(Warning) << "cannot use " << preferred << " (not a folder of ours that only we may write); keeping the cache in "
                       << settings.cache_path;
  }

  // Without an engine or a host link nothing could ever end the loop: stop here.
  if (!context->Initialize(settings, app.get())) {
    TRELL_LOG(Error) << "start-up failed";
    // Shutdown also follows a failed start; the loop has not run by then.
    context->Shutdown();
    return 1;
  }

  exit_code = loop->Run();

  // The loop object outlives the context's shutdown and the closing of the display, and the
  // context object goes last.
  context->Shutdown();
  platform::CloseHostWindowDisplay();
  loop.reset();
  context.reset();
  return exit_code;
}

}  // namespace client
