// Downloads: the user picks the place in a save dialog that starts where the browser's client
// says; the client hears of every download saved whole.
#include <gtk/gtk.h>

#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/views.h"
#include "engine/web_context.h"

namespace engine {
namespace {

// What one download went through, kept on the download object.
struct DownloadState {
  std::weak_ptr<Browser> browser;
  GtkWidget* dialog = nullptr;  // while the user is asked
  bool placed = false;  // the user chose where it goes
  bool failed = false;
  bool finished = false;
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

gboolean OnDecideDestination(WebKitDownload* download, gchar* suggested_name, gpointer) {
  DownloadState* state = StateOf(download);
  BrowserRef browser = state ? state->browser.lock() : nullptr;
  if (!browser) {
    webkit_download_cancel(download);
    return TRUE;
  }
  std::string name = suggested_name ? suggested_name : "";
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
  return TRUE;
}

void OnDownloadFailed(WebKitDownload* download, GError*, gpointer) {
  if (DownloadState* state = StateOf(download)) state->failed = true;
}

void OnDownloadFinished(WebKitDownload* download, gpointer) {
  DownloadState* state = StateOf(download);
  if (!state) return;
  state->finished = true;
  BrowserRef browser = state->browser.lock();
  if (state->failed || !state->placed || !browser) return;
  const char* uri = webkit_download_get_destination(download);
  gchar* path = uri ? g_filename_from_uri(uri, nullptr, nullptr) : nullptr;
  std::string saved = path ? path : (uri ? uri : "");
  g_free(path);
  browser->client()->OnDownloadComplete(browser, saved);
}

void OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
  auto* state = new DownloadState;
  WebKitWebView* view = webkit_download_get_web_view(download);
  if (view) state->browser = BrowserForView(view);
  g_object_set_data_full(G_OBJECT(download), kStateKey, state,
                         [](gpointer data) { delete static_cast<DownloadState*>(data); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(OnDecideDestination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(OnDownloadFailed), nullptr);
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
