#include "engine/load_signals.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "common/logging.h"
#include "engine/browser_impl.h"
#include "engine/certificate_info.h"
#include "engine/live_browsers.h"
#include "engine/load_error.h"
#include "engine/request_hooks.h"
#include "engine/shared_process_loads.h"
#include "engine/warm_process.h"

namespace engine {
namespace {

// A waiting process saves a new site's first window the launch; among many live processes its
// memory weighs more than that, so it is kept only while few run.
constexpr size_t kWarmProcessBelow = 4;

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, Browser* browser) {
  const char* uri = webkit_web_view_get_uri(view);
  if (event == WEBKIT_LOAD_STARTED) {
    HostLoadSettled(browser, true);
    browser->impl()->load_failed = false;
    browser->client()->OnBeforeBrowse(Ref(browser), true);
    browser->client()->OnLoadStart(Ref(browser), uri ? uri : "");
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    browser->SetCommittedUrl(uri ? uri : "");
    browser->impl()->host_load.clear();
    // Nothing may wait on behalf of a page that is gone.
    if (size_t ended = EndHeldRequests(view)) {
      TRELL_LOG(Info) << "browser " << browser->GetIdentifier() << ": " << ended
                      << " held requests ended with their page";
    }
    // The page that goes wrote before the new one commits; heard first, also when the new one
    // is in another web process.
    DrainChannel(browser->impl()->channel);
  } else if (event == WEBKIT_LOAD_FINISHED) {
    if (!browser->impl()->load_failed) browser->client()->OnLoadEnd(Ref(browser), uri ? uri : "");
    // The next browser of a new site finds a process ready; started only now, so that it never
    // competes with this browser's first page.
    if (!browser->impl()->first_load_done && LiveWebProcesses() < kWarmProcessBelow) StartWarmProcess();
    browser->impl()->first_load_done = true;
  }
}

// The desktop's URL opener, found on PATH, with the address as its one argument: no shell, so
// nothing in the address can become a command.
void OpenWithDesktop(const std::string& url) {
  const gchar* argv[] = {"xdg-open", url.c_str(), nullptr};
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                     GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr, nullptr,
                     &error)) {
    TRELL_LOG(Warning) << "cannot hand " << url << " to the desktop: " << (error ? error->message : "?");
    g_clear_error(&error);
  }
}

// A page looping over such addresses must not start a program each time: one a second at most,
// and only for a navigation a person or the host asked for (see the navigation policy).
bool MayOpenExternally(Browser::Impl* impl, const char* url) {
  constexpr auto kExternalOpenInterval = std::chrono::seconds(1);
  auto intended = std::find(impl->intended_navigations.begin(), impl->intended_navigations.end(), url);
  if (intended == impl->intended_navigations.end()) return false;
  impl->intended_navigations.erase(intended);
  return impl->last_external_open == std::chrono::steady_clock::time_point{} ||
         std::chrono::steady_clock::now() - impl->last_external_open >= kExternalOpenInterval;
}

gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, Browser* browser) {
  browser->impl()->load_failed = true;
  int code = MapLoadError(g_quark_to_string(error->domain), error->code, error->message ? error->message : "");
  // The engine's own words, for whoever reads the program's log: hosts hear only the code.
  TRELL_LOG(Info) << "browser " << browser->GetIdentifier() << ": " << (failing_uri ? failing_uri : "")
                  << " failed (" << g_quark_to_string(error->domain) << " " << error->code << ": "
                  << (error->message ? error->message : "") << ")";
  // WebKit cancels a navigation in its own words; the network stack's cancel is none of ours nor
  // the host's. Seen on a busy machine: a navigation to a new site, made while the warm process
  // was starting, was cancelled so, and so was the same load made again at once. The host's load
  // would end unheard, so it is made once more when no process is starting.
  Browser::Impl* impl = browser->impl();
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) && failing_uri && !impl->host_load.empty() &&
      impl->host_load == failing_uri && !impl->host_load_restarted) {
    impl->host_load_restarted = true;
    std::string url = failing_uri;
    BrowserRef self = Ref(browser);
    AfterWarmProcessStarted([self, url] {
      Browser::Impl* impl = self->impl();
      if (!impl->view) return;
      impl->host_navigation = url;
      webkit_web_view_load_uri(impl->view, url.c_str());
    });
    return TRUE;
  }
  // Over for good (one made again above keeps its turn): the next load held beside it may go.
  HostLoadSettled(browser, false);
  impl->host_load.clear();
  if (code == kErrorUnknownUrlScheme && failing_uri && MayOpenExternally(browser->impl(), failing_uri) &&
      browser->client()->OnProtocolExecution(Ref(browser), failing_uri)) {
    browser->impl()->last_external_open = std::chrono::steady_clock::now();
    OpenWithDesktop(failing_uri);
  }
  browser->client()->OnLoadError(Ref(browser), true, code, error->message ? error->message : "",
                                 failing_uri ? failing_uri : "");
  return TRUE;  // our own error page, not WebKit's
}

// The load is cancelled whatever happens here (WebKit's TLS policy stays "fail"); the client
// explains it.
gboolean OnLoadFailedWithTlsErrors(WebKitWebView*, gchar* failing_uri, GTlsCertificate* certificate,
                                   GTlsCertificateFlags errors, Browser* browser) {
  browser->impl()->load_failed = true;
  browser->client()->OnCertificateError(Ref(browser), MapCertificateError(errors), failing_uri ? failing_uri : "",
                                        ReadCertificate(certificate));
  return TRUE;
}

}  // namespace

void ConnectLoadSignals(Browser* browser, WebKitWebView* view, SignalConnections& into) {
  into.emplace_back(view, "load-changed", G_CALLBACK(OnLoadChanged), browser);
  into.emplace_back(view, "load-failed", G_CALLBACK(OnLoadFailed), browser);
  into.emplace_back(view, "load-failed-with-tls-errors", G_CALLBACK(OnLoadFailedWithTlsErrors), browser);
}

}  // namespace engine
