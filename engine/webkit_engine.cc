#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>

#include "common/command_line.h"
#include "common/logging.h"
#include "engine/engine.h"
#include "engine/off_screen.h"
#include "engine/request_hooks.h"
#include "engine/warm_process.h"
#include "engine/web_context.h"
#include "platform/paths.h"
#include "platform/runtime_dir.h"
#include "platform/sandbox.h"
#include "platform/task_runner.h"
#include "platform/x11_window.h"

namespace engine {
namespace {

// Bytes each origin may store.
constexpr int64_t kOriginStorageQuota = 20971520;

struct EngineState {
  client::CommandLine command_line;
  Settings settings;
  WebKitWebContext* context = nullptr;
  std::thread::id ui_thread;
  std::unique_ptr<platform::TaskRunner> ui_runner;
  std::thread ui_thread_handle;  // only with the multi-threaded loop
  std::promise<void> ui_stopped;
};

EngineState& State() {
  static EngineState state;
  return state;
}

// What one origin may store (IndexedDB, caches): WebKit takes it as a share of the volume that
// holds the data, so the share is worked out from that volume's size. -1 keeps WebKit's default.
double OriginStorageRatio(const std::string& data_directory) {
  struct statvfs volume {};
  std::string probe = data_directory;
  while (!probe.empty() && statvfs(probe.c_str(), &volume) != 0) probe = probe.substr(0, probe.find_last_of('/'));
  double capacity = static_cast<double>(volume.f_blocks) * static_cast<double>(volume.f_frsize);
  if (probe.empty() || capacity <= 0) return -1.0;
  return std::min(1.0, static_cast<double>(kOriginStorageQuota) / capacity);
}

// Web processes go into bubblewrap's namespaces where it can make them here; where it cannot,
// WebKit would end the program at the first page, so they run without, and the log says so once.
void SandboxWebProcesses(WebKitWebContext* context, const std::string& extensions, const std::string& cache) {
  std::string reason;
  if (!platform::CanSandboxWebProcesses(&reason)) {
    TRELL_LOG(Warning) << "web processes run without a sandbox: " << reason;
    return;
  }
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  // Inside, a process sees only what WebKit mounts and these: the extension, and the media
  // framework's registry (written by whichever process builds it first). Never the rest of the
  // cache folder, which holds the cookies. A path that is not there would stop every process.
  webkit_web_context_add_path_to_sandbox(context, extensions.c_str(), TRUE);
  std::string media = cache + "gstreamer-1.0";
  if (!cache.empty() && g_mkdir_with_parents(media.c_str(), 0700) == 0) webkit_web_context_add_path_to_sandbox(context, media.c_str(), FALSE);
}

// Everything WebKit would otherwise write under the user's XDG folders goes to the cache folder.
WebKitWebContext* CreateContext(const Settings& settings) {
  const std::string& cache = settings.cache_path;
  WebKitWebsiteDataManager* data_manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
      WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", (cache + "data").c_str(), "base-cache-directory",
      (cache + "cache").c_str(), "origin-storage-ratio", OriginStorageRatio(cache + "data"), nullptr));
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(data_manager);
  webkit_cookie_manager_set_persistent_storage(cookies, (cache + "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_object_unref(data_manager);

  std::string extensions = platform::ModuleDirectory() + "webext";
  webkit_web_context_set_web_extensions_directory(context, extensions.c_str());
  if (!settings.no_sandbox) SandboxWebProcesses(context, extensions, cache);
  // Also hands every new web process its initialisation data.
  ConnectRequestHooks(context, extensions);
  WatchDownloads(context);
  return context;
}

bool StartOnThisThread(const Settings& settings, App* app) {
  // The main thread makes X calls on host windows while GTK runs here.
  platform::InitXThreads();
  // Hosts lend X windows: on a Wayland desktop too, the toolkit's display is the X server (the
  // desktop's X server for X clients). Off-screen browsers have the private display, which is the
  // toolkit's only one when there is no X server.
  std::string error;
  const bool off_screen =
      settings.windowless_rendering_enabled &&
      StartOffScreenDisplay(platform::RuntimeDirectory(), settings.off_screen_pool_gone, &error);
  if (!error.empty()) TRELL_LOG(Error) << "off-screen browsers cannot be made: " << error;
  // Wayland only when the Wayland display is our own.
  gdk_set_allowed_backends(off_screen ? "x11,wayland" : "x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    TRELL_LOG(Error) << "cannot open the X display; TrellExternal needs an X11 display (DISPLAY), or the switch "
                        "off-screen-rendering-enabled for off-screen browsers alone";
    return false;
  }
  GdkDisplay* display = gdk_display_get_default();
  if (GDK_IS_X11_DISPLAY(display)) {
    // A host may destroy its window at any time, and ours inside it goes too; GDK and WebKit may
    // still make requests on either afterwards. GDK ends the process on any error outside one of
    // its traps, and its handler replaces any other whenever a trap is in force, so one trap that
    // is never popped is the only handler that stays: errors are ignored, and GDK's own inner
    // traps still see theirs.
    gdk_x11_display_error_trap_push(display);
  } else {
    TRELL_LOG(Info) << "no X display: only off-screen browsers can be made";
  }
  if (off_screen) OpenOffScreenDisplay();
  EngineState& state = State();
  state.ui_thread = std::this_thread::get_id();
  state.context = CreateContext(settings);
  if (app) app->OnContextInitialized();
  return true;
}

}  // namespace

int ExecuteProcess(const client::CommandLine& command_line, App*) {
  // WebKit never starts this program as a sub-process; one started with a type switch by hand
  // has nothing to do.
  return command_line.HasSwitch("type") ? 0 : -1;
}

bool Initialize(const Settings& settings, App* app) {
  EngineState& state = State();
  // Some X servers and drivers show blank views with the DMA-BUF renderer.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  // The media framework keeps its plugin registry under the user's cache folder unless told
  // otherwise; the web processes inherit this.
  if (!settings.cache_path.empty()) {
    setenv("GST_REGISTRY_1_0", (settings.cache_path + "gstreamer-1.0/registry.bin").c_str(), 1);
  }
  state.settings = settings;
  state.command_line = client::CommandLine();
  if (app) app->OnBeforeCommandLineProcessing("", state.command_line);

  if (!settings.multi_threaded_message_loop) {
    state.ui_runner = std::make_unique<platform::TaskRunner>(nullptr);
    return StartOnThisThread(settings, app);
  }

  std::promise<bool> started;
  std::future<bool> result = started.get_future();
  state.ui_thread_handle = std::thread([&started, settings, app] {
    EngineState& state = State();
    bool ok = StartOnThisThread(settings, app);
    if (ok) state.ui_runner = std::make_unique<platform::TaskRunner>(nullptr);
    started.set_value(ok);
    if (!ok) return;
    state.ui_runner->Run();
    // WebKit tears parts of itself down when the thread it runs on ends, and waits there for its
    // IPC threads, which wait for this very thread: the thread is parked instead and ends with
    // the process.
    state.ui_stopped.set_value();
    for (;;) pause();
  });
  bool ok = result.get();
  if (!ok) state.ui_thread_handle.join();
  return ok;
}

void Shutdown() {
  EngineState& state = State();
  RemoveOffScreenDisplayFolder();
  auto release = [&state] {
    StopWarmProcess();
    if (state.context) g_object_unref(state.context);
    state.context = nullptr;
  };
  if (!state.ui_thread_handle.joinable()) {
    release();
    state.ui_runner.reset();
    return;
  }
  // The context must go on the thread that made it, before that thread stops.
  std::future<void> stopped = state.ui_stopped.get_future();
  state.ui_runner->Post([&state, release] {
    release();
    state.ui_runner->Quit();
  });
  stopped.wait();
  state.ui_thread_handle.detach();
  state.ui_runner.reset();
}

void PrepareWebProcess() { PostUITask([] { StartWarmProcess(); }); }

const client::CommandLine& EngineCommandLine() { return State().command_line; }

bool CurrentlyOnUIThread() { return std::this_thread::get_id() == State().ui_thread; }

void PostUITask(std::function<void()> task) {
  EngineState& state = State();
  if (state.ui_runner) state.ui_runner->Post(std::move(task));
}

void RunOnUIThread(std::function<void()> task) {
  if (CurrentlyOnUIThread()) {
    task();
  } else {
    PostUITask(std::move(task));
  }
}

WebKitWebContext* WebContext() { return State().context; }

WebKitSettings* NewViewSettings() {
  const client::CommandLine& switches = State().command_line;
  WebKitSettings* settings = webkit_settings_new();
  if (switches.HasSwitch("disable-web-security")) webkit_settings_set_disable_web_security(settings, TRUE);
  if (State().settings.fake_media_devices) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  if (switches.HasSwitch("disable-gpu")) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // Every window.open must reach the popup handler, which reports it to the host.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  // Full source information for page scripts. Without it JavaScriptCore runs a script shaped like
  // JSONP (`console.log('x');`, `var a = 1;`) as data, calling from native code, so a console call
  // there has no script frame and no line.
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  // A document kept for going back would come back with the script context its frame released when
  // it moved on: the host's bridge functions and `trell` would be dead in it. Going back loads the
  // document anew, with a context of its own.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  return settings;
}

}  // namespace engine
