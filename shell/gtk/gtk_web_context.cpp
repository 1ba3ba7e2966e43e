// The one web context of the windows: its data folders, the web processes' sandbox, the
// application's own pages, spell checking and the page's notification permissions.
#include "shell/gtk/gtk_shell.h"

#include "shell/gtk/rendering.h"

namespace lumaro::shell::gtk {
namespace {

// The languages the spell checker uses: the user's locale names in the "en_US" form.
std::vector<std::string> spell_checking_languages() {
  std::vector<std::string> languages;
  for (const char* const* name = g_get_language_names(); *name != nullptr; ++name) {
    std::string value = *name;
    if (value == "C" || value == "POSIX" || value.find_first_of(".@") != std::string::npos) continue;
    languages.push_back(value);
  }
  return languages;
}

}  // namespace

WebKitWebContext* GtkShellApp::web_context_for(const WindowOptions& options) {
  if (web_context_) return web_context_.get();
  GObjectPtr<WebKitWebsiteDataManager> manager;
  if (!options.data_dir.empty()) {
    std::string data = options.data_dir.string();
    std::string cache = (options.data_dir / "cache").string();
    manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  } else {
    manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(nullptr));
  }
  web_context_ =
      GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
  WebKitWebContext* context = web_context_.get();

  // The engine's cookies last one run: without persistent storage they stay in memory. The
  // application's cookie file is the one copy of the session kept between runs, so emptying or
  // deleting it signs the user out. The store earlier versions kept here still holds a session;
  // nothing reads it any more, so a failed removal does no harm.
  if (!options.data_dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove(options.data_dir / "cookies.sqlite", ignored);
  }

  // Web content runs in the engine's bubblewrap sandbox: its own mount, user, PID and IPC
  // namespaces, the file system read-only and without the user's files, and the session bus only
  // through a filtering proxy. It must be switched on before the first web process starts.
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  // The web processes connect to the display too; a Wayland socket given by its path is bound
  // where it is, read-write, or they end at once and take the application with them.
  const char* wayland_display = g_getenv("WAYLAND_DISPLAY");
  if (auto socket = wayland_socket_outside_runtime_dir(wayland_display != nullptr ? wayland_display : ""))
    webkit_web_context_add_path_to_sandbox(context, socket->c_str(), FALSE);
  webkit_web_context_register_uri_scheme(context, kAppScheme, &serve_app_page, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Local: remote pages can neither load nor navigate to the application's own pages.
  webkit_security_manager_register_uri_scheme_as_local(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);

  // Loading the dictionaries takes tens of milliseconds that nothing at start needs: it waits until
  // the loop has nothing else to do, which it first has while the session is being restored.
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer data) {
        auto* idle_context = static_cast<WebKitWebContext*>(data);
        webkit_web_context_set_spell_checking_enabled(idle_context, TRUE);
        auto languages = spell_checking_languages();
        std::vector<const char*> language_ptrs;
        for (const auto& language : languages) language_ptrs.push_back(language.c_str());
        language_ptrs.push_back(nullptr);
        webkit_web_context_set_spell_checking_languages(idle_context, language_ptrs.data());
        return G_SOURCE_REMOVE;
      },
      g_object_ref(context), g_object_unref);

  notification_origins_ = options.notification_origins;
  connections_.push_back(connect_signal(context, "download-started", &on_download_started, this));
  connections_.push_back(connect_signal(context, "initialize-notification-permissions",
                                        &on_initialize_notification_permissions, this));
  return context;
}

void GtkShellApp::on_initialize_notification_permissions(WebKitWebContext* context, gpointer data) {
  auto* self = static_cast<GtkShellApp*>(data);
  GList* allowed = nullptr;
  for (const auto& origin : self->notification_origins_) {
    if (WebKitSecurityOrigin* security_origin = webkit_security_origin_new_for_uri(origin.c_str())) {
      allowed = g_list_prepend(allowed, security_origin);
    }
  }
  webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
  g_list_free_full(allowed, reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));
}

void GtkShellApp::serve_app_page(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShellApp*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request) != nullptr
                         ? webkit_uri_scheme_request_get_path(request)
                         : "";
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  auto it = self->context_.pages.find(path);
  if (it == self->context_.pages.end()) {
    GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no application page %s", path.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_data(
      it->second.data(), static_cast<gssize>(it->second.size()), nullptr));
  const char* mime = g_str_has_suffix(path.c_str(), ".html") ? "text/html" : "application/octet-stream";
  webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(it->second.size()), mime);
}

}  // namespace lumaro::shell::gtk
