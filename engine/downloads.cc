// Downloads: the user picks the place in a save dialog that starts where the browser's client
// says; the client hears of every download saved whole. A host that decides downloads picks the
// place itself (or sends the user to the dialog, or cancels) and hears each one's progress and end.
#include <gtk/gtk.h>

#include <set>
#include <string>
#include <vector>

#include "common/origin.h"
#include "engine/browser_impl.h"
#include "engine/engine.h"
#include "engine/host_decisions.h"
#include "engine/views.h"
#include "engine/web_context.h"

namespace engine {
namespace {

// What one download went through, kept on the download object.
struct DownloadState {
  std::weak_ptr<Browser> browser;
  GtkWidget* dialog = nullptr;  // while the user is asked
  bool placed = false;       // the user chose where it goes
  bool host_placed = false;  // the host did: it tells its user itself
  bool failed = false;
  bool finished = false;
  // The host's decision this download is, once asked; its reports carry it.
  uint64_t decision = 0;
  std::string failure;
  gint64 last_report = 0;
};

const char kStateKey[] = "trell-download-state";

DownloadState* StateOf(WebKitDownload* download) {
  return static_cast<DownloadState*>(g_object_get_data(G_OBJECT(download), kStateKey));
}

// The downloads whose save dialog is open. UI thread only.
std::set<WebKitDownload*>& Asking() {
  static std::set<WebKitDownload*> asking;
  return asking;
}

void OnSaveDialogResponse(GtkDialog* dialog, int response, WebKitDownload* download) {
  Asking().erase(download);
  DownloadState* state = StateOf(download);
  if (state) state->dialog = nullptr;
  // A browser gone meanwhile takes its downloads with it, whatever the user said.
  if (state && !state->finished) {
    bool wanted = response == GTK_RESPONSE_ACCEPT && !state->browser.expired();
    gchar* uri = wanted ? gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog)) : nullptr;
    if (uri) {
      state->placed = true;
      // The dialog asked before replacing a file.
      webkit_download_set_allow_overwrite(download, TRUE);
      webkit_download_set_destination(download, uri);
      g_free(uri);
    } else {
      webkit_download_cancel(download);
    }
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
  g_object_unref(download);
}

gboolean OnSaveDialogMapped(GtkWidget* dialog, GdkEvent*, gpointer) {
  // Without a window manager nothing else would give it the keyboard.
  gtk_window_present(GTK_WINDOW(dialog));
  return FALSE;
}

void AskUser(WebKitDownload* download, const BrowserRef& browser, const std::string& name) {
  DownloadState* state = StateOf(download);
  std::string path = browser->client()->OnBeforeDownload(browser, name);
  GtkWidget* dialog = gtk_file_chooser_dialog_new("Save File", nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!path.empty()) {
    size_t slash = path.find_last_of('/');
    gtk_file_chooser_set_current_folder(chooser, path.substr(0, slash == 0 ? 1 : slash).c_str());
    gtk_file_chooser_set_current_name(chooser, path.substr(slash + 1).c_str());
  } else {
    // Only the name's last component, wherever the dialog starts.
    gtk_file_chooser_set_current_name(chooser, name.substr(name.find_last_of('/') + 1).c_str());
  }
  // The download waits, without a destination, until the user has answered.
  g_signal_connect(dialog, "response", G_CALLBACK(OnSaveDialogResponse), g_object_ref(download));
  g_signal_connect(dialog, "map-event", G_CALLBACK(OnSaveDialogMapped), nullptr);
  state->dialog = dialog;
  Asking().insert(download);
  gtk_widget_show(dialog);
}

// Bytes the response announced; -1 when it did not say.
int64_t ContentLength(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  guint64 length = response ? webkit_uri_response_get_content_length(response) : 0;
  return length ? static_cast<int64_t>(length) : -1;
}

void Report(WebKitDownload* download, DownloadReport::State state_now, std::string text) {
  DownloadState* state = StateOf(download);
  BrowserRef browser = state ? state->browser.lock() : nullptr;
  if (!state || !state->decision || !browser) return;
  DownloadReport report;
  report.id = state->decision;
  report.state = state_now;
  report.received = static_cast<int64_t>(webkit_download_get_received_data_length(download));
  report.size = ContentLength(download);
  report.text = std::move(text);
  browser->client()->OnDownloadReport(browser, report);
}

// The host's path: absolute, and never written over (a host that means to replace a file removes it
// first).
void SaveTo(WebKitDownload* download, const std::string& path) {
  DownloadState* state = StateOf(download);
  gchar* uri = !path.empty() && path[0] == '/' ? g_filename_to_uri(path.c_str(), nullptr, nullptr) : nullptr;
  if (!uri) {
    state->failure = "not an absolute path: " + path;
    webkit_download_cancel(download);
    return;
  }
  state->placed = state->host_placed = true;
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
}

gboolean OnDecideDestination(WebKitDownload* download, gchar* suggested_name, gpointer) {
  DownloadState* state = StateOf(download);
  BrowserRef browser = state ? state->browser.lock() : nullptr;
  if (!browser) {
    webkit_download_cancel(download);
    return TRUE;
  }
  std::string name = suggested_name ? suggested_name : "";
  if (!HostDecides(browser.get(), DecisionKind::kDownload)) {
    AskUser(download, browser, name);
    return TRUE;
  }
  DecisionRequest asked;
  asked.kind = DecisionKind::kDownload;
  WebKitURIRequest* request = webkit_download_get_request(download);
  asked.url = request && webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  asked.size = ContentLength(download);
  WebKitURIResponse* response = webkit_download_get_response(download);
  if (const char* mime = response ? webkit_uri_response_get_mime_type(response) : nullptr) asked.mime_type = mime;
  asked.file_name = name.substr(name.find_last_of('/') + 1);
  asked.origin = client::OriginOf(browser->GetCommittedURL());
  // The download waits, without a destination, until the host has answered.
  state->decision = AskHost(browser.get(), asked, G_OBJECT(download),
                            [download, name](DecisionAnswer answer, const std::string& path) {
                              DownloadState* state = StateOf(download);
                              BrowserRef browser = state ? state->browser.lock() : nullptr;
                              if (!state || state->finished) return;
                              if (answer == DecisionAnswer::kSaveTo) {
                                SaveTo(download, path);
                              } else if ((answer == DecisionAnswer::kDefault || answer == DecisionAnswer::kSaveDialog) &&
                                         browser && browser->impl()->view) {
                                AskUser(download, browser, name);
                              } else {
                                state->failure = "cancelled";
                                webkit_download_cancel(download);
                              }
                            });
  return TRUE;
}

// At most a few reports a second: a fast download must not flood its host.
void OnReceivedData(WebKitDownload* download, guint64, gpointer) {
  DownloadState* state = StateOf(download);
  if (!state || !state->decision || !state->placed) return;
  constexpr gint64 kReportInterval = 100 * 1000;  // microseconds
  gint64 now = g_get_monotonic_time();
  if (state->last_report && now - state->last_report < kReportInterval) return;
  state->last_report = now;
  Report(download, DownloadReport::State::kProgress, "");
}

void OnDownloadFailed(WebKitDownload* download, GError* error, gpointer) {
  DownloadState* state = StateOf(download);
  if (!state) return;
  state->failed = true;
  if (state->failure.empty()) state->failure = error && error->message ? error->message : "failed";
}

void OnDownloadFinished(WebKitDownload* download, gpointer) {
  DownloadState* state = StateOf(download);
  if (!state) return;
  state->finished = true;
  BrowserRef browser = state->browser.lock();
  if (state->failed || !state->placed || !browser) {
    Report(download, DownloadReport::State::kFailed, state->failure.empty() ? "cancelled" : state->failure);
    return;
  }
  const char* uri = webkit_download_get_destination(download);
  gchar* path = uri ? g_filename_from_uri(uri, nullptr, nullptr) : nullptr;
  std::string saved = path ? path : (uri ? uri : "");
  g_free(path);
  Report(download, DownloadReport::State::kFinished, saved);
  if (!state->host_placed) browser->client()->OnDownloadComplete(browser, saved);
}

void OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
  auto* state = new DownloadState;
  WebKitWebView* view = webkit_download_get_web_view(download);
  if (view) state->browser = BrowserForView(view);
  g_object_set_data_full(G_OBJECT(download), kStateKey, state,
                         [](gpointer data) { delete static_cast<DownloadState*>(data); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(OnDecideDestination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(OnDownloadFailed), nullptr);
  g_signal_connect(download, "received-data", G_CALLBACK(OnReceivedData), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(OnDownloadFinished), nullptr);
}

}  // namespace

void CancelDownloadsOf(Browser* browser) {
  std::vector<GtkWidget*> dialogs;
  for (WebKitDownload* download : Asking()) {
    DownloadState* state = StateOf(download);
    BrowserRef owner = state ? state->browser.lock() : nullptr;
    if (state && state->dialog && (!owner || owner.get() == browser)) dialogs.push_back(state->dialog);
  }
  // Each answer cancels its download and destroys its dialog.
  for (GtkWidget* dialog : dialogs) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
}

void WatchDownloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(OnDownloadStarted), nullptr);
}

}  // namespace engine
