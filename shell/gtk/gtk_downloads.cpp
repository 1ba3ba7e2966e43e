// The web context's downloads: each one's destination asked of its window's callbacks, and its
// outcome reported to them once.
#include "shell/gtk/gtk_shell.h"

#include "shell/gtk/compat.h"

namespace lumaro::shell::gtk {

namespace {

struct DownloadWatch {
  GtkShellApp* app;
  bool failed = false;
};

GtkWebWindow* window_of(GtkShellApp& app, WebKitDownload* download) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  return view != nullptr ? app.window_for_view(view) : nullptr;
}

std::string download_url(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  return uri != nullptr ? uri : "";
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* watch = static_cast<DownloadWatch*>(data);
  GtkWebWindow* window = window_of(*watch->app, download);
  auto client = window != nullptr ? window->client() : nullptr;
  if (!client) return FALSE;
  std::string path =
      client->on_download_requested({download_url(download), suggested != nullptr ? suggested : ""});
  auto value = path.empty() ? std::nullopt : compat::download_destination_value(path);
  if (!value) {
    // Never the engine's own choice of a place: that could replace a file. The empty file that
    // reserved the name goes again.
    if (!path.empty()) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
    webkit_download_cancel(download);
    return TRUE;
  }
  // The file exists already: the program reserved the name by creating it.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, value->c_str());
  return TRUE;
}

void on_download_failed(WebKitDownload*, GError*, gpointer data) {
  static_cast<DownloadWatch*>(data)->failed = true;
}

// "finished" follows "failed" too, so the outcome is reported once, here.
void on_download_finished(WebKitDownload* download, gpointer data) {
  auto* watch = static_cast<DownloadWatch*>(data);
  GtkWebWindow* window = window_of(*watch->app, download);
  auto client = window != nullptr ? window->client() : nullptr;
  if (!client) return;
  DownloadFinished finished;
  finished.url = download_url(download);
  finished.path = compat::download_destination_path(webkit_download_get_destination(download));
  finished.success = !watch->failed;
  client->on_download_finished(finished);
}

void free_download_watch(gpointer data, GClosure*) { delete static_cast<DownloadWatch*>(data); }

}  // namespace

void GtkShellApp::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* self = static_cast<GtkShellApp*>(data);
  // One watch per download, freed with the last of its handlers when the download goes away.
  auto* watch = new DownloadWatch{self, false};
  g_signal_connect_data(download, "decide-destination", G_CALLBACK(on_decide_destination), watch,
                        &free_download_watch, GConnectFlags(0));
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), watch);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), watch);
}

}  // namespace lumaro::shell::gtk
