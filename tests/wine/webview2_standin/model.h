// The objects of the stand-in runtime: the environment, its controllers and their views, the
// cookie store they share, and the page-side events the control folder plays.
#pragma once

#include <memory>
#include <optional>
#include <thread>

#include "standin.h"

namespace standin {

// ---- cookies (cookies.cpp) -----------------------------------------------------------------

struct StoredCookie {
  std::string name, value;
  // As WebView2 shows it: ".example.com" covers the subdomains too, "example.com" is that host only
  // (ICoreWebView2Cookie::get_Domain).
  std::string domain;
  std::string path = "/";
  // Seconds since the UNIX epoch; -1 is a session cookie (ICoreWebView2Cookie::get_Expires).
  double expires = -1;
  bool secure = false, http_only = false;
  COREWEBVIEW2_COOKIE_SAME_SITE_KIND same_site = COREWEBVIEW2_COOKIE_SAME_SITE_KIND_LAX;
  bool session() const { return expires == -1; }
};
Json to_json(const StoredCookie& cookie);

struct Address {
  std::string scheme, host, path = "/";
  int port = 0;
  bool valid = false;
};
Address parse_address(const std::string& uri);

// The cookies of one profile, as the network stack and the cookie manager see them.
class CookieStore {
 public:
  // Those a request to `uri` sends (RFC 6265 5.4), longest path first; everything if uri is empty.
  std::vector<StoredCookie> matching(const std::string& uri) const;
  std::string header_for(const std::string& uri) const;
  // A Set-Cookie answer of a response from `uri` (RFC 6265 5.2, 5.3); false if it was refused.
  bool store_set_cookie(const std::string& uri, const std::string& header);
  void put(const StoredCookie& cookie);
  // Removes those `match` picks; how many went.
  size_t remove_if(const std::function<bool(const StoredCookie&)>& match);
  void clear() { cookies_.clear(); }

 private:
  void drop_expired() const;
  mutable std::vector<StoredCookie> cookies_;
};

double unix_now();

struct Environment;
struct View;

Ref<ICoreWebView2CookieManager> make_cookie_manager(View* view);

// ---- HTTP (navigation.cpp) -----------------------------------------------------------------

struct FetchRequest {
  std::string uri, method, body, content_type, cookies, user_agent;
};

struct FetchResult {
  bool answered = false;  // a response came; otherwise `error` says why not
  int status = 0;
  std::string location;
  std::vector<std::string> set_cookies;
  std::string body;
  COREWEBVIEW2_WEB_ERROR_STATUS error = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  DWORD win32_error = 0;
};

// One request and its response over WinHTTP, redirects not followed (a navigation follows them
// itself, so that each one raises NavigationStarting and takes the cookie store's answer).
FetchResult fetch(const FetchRequest& request);

// ---- the environment (loader.cpp) ----------------------------------------------------------

struct Scheme {
  std::string name;
  bool treat_as_secure = false, has_authority = false;
  std::vector<std::string> allowed_origins;
};

// The worker threads of an environment: each fetch runs on one, and the environment ends them all.
class Workers {
 public:
  void run(std::function<void()> task);
  ~Workers();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::vector<Worker> workers_;
};

struct Environment : Object<Environment, ICoreWebView2EnvironmentVtbl> {
  static constexpr const IID* kIids[] = {&IID_ICoreWebView2Environment};
  static const ICoreWebView2EnvironmentVtbl& vtable();

  std::string user_data_folder;
  std::vector<Scheme> schemes;
  // The browser process is gone (ProcessFailed, BROWSER_PROCESS_EXITED): every object of the
  // environment answers kInvalidState from then on.
  bool browser_exited = false;
  CookieStore cookies;
  std::vector<View*> views;  // those alive, for the events that concern them all
  Workers workers;

  const Scheme* scheme_of(const std::string& uri) const;
  void save_cookies() const;
  void load_cookies();
};

// ICoreWebView2WebResourceResponse, as CreateWebResourceResponse makes it.
struct Response : Object<Response, ICoreWebView2WebResourceResponseVtbl> {
  static constexpr const IID* kIids[] = {&IID_ICoreWebView2WebResourceResponse};
  static const ICoreWebView2WebResourceResponseVtbl& vtable();
  Ref<IStream> content;
  int status = 200;
  std::wstring reason, headers;
};

// ---- the controller and the view (view.cpp) ------------------------------------------------

struct Settings : Object<Settings, ICoreWebView2Settings9Vtbl> {
  static constexpr const IID* kIids[] = {
      &IID_ICoreWebView2Settings,  &IID_ICoreWebView2Settings2, &IID_ICoreWebView2Settings3,
      &IID_ICoreWebView2Settings4, &IID_ICoreWebView2Settings5, &IID_ICoreWebView2Settings6,
      &IID_ICoreWebView2Settings7, &IID_ICoreWebView2Settings8, &IID_ICoreWebView2Settings9};
  static const ICoreWebView2Settings9Vtbl& vtable();
  View* view = nullptr;  // the view owns these settings
  bool web_message = true, host_objects = true, status_bar = true, non_client_region = false;
  bool scripts = true, default_script_dialogs = true, dev_tools = true, context_menus = true, zoom = true;
  std::wstring user_agent = L"Mozilla/5.0 (Windows NT 10.0; Win64; x64) StandIn WebView2";
};

struct DocumentScript {
  std::string id, source;
  bool ready = false;  // its add has completed: documents created from now on run it
};

struct Download;
struct Notification;

struct Navigation {
  UINT64 id = 0;
  std::string uri;
  std::string method = "GET";
  std::string body, content_type;
  bool user_initiated = false;
  int redirects = 0;
  bool is_reload = false;
};

struct View : Object<View, ICoreWebView2_24Vtbl> {
  static constexpr const IID* kIids[] = {
      &IID_ICoreWebView2,    &IID_ICoreWebView2_2,  &IID_ICoreWebView2_3,  &IID_ICoreWebView2_4,
      &IID_ICoreWebView2_5,  &IID_ICoreWebView2_6,  &IID_ICoreWebView2_7,  &IID_ICoreWebView2_8,
      &IID_ICoreWebView2_9,  &IID_ICoreWebView2_10, &IID_ICoreWebView2_11, &IID_ICoreWebView2_12,
      &IID_ICoreWebView2_13, &IID_ICoreWebView2_14, &IID_ICoreWebView2_15, &IID_ICoreWebView2_16,
      &IID_ICoreWebView2_17, &IID_ICoreWebView2_18, &IID_ICoreWebView2_19, &IID_ICoreWebView2_20,
      &IID_ICoreWebView2_21, &IID_ICoreWebView2_22, &IID_ICoreWebView2_23, &IID_ICoreWebView2_24};
  static const ICoreWebView2_24Vtbl& vtable();

  explicit View(Environment* environment);
  ~View();

  Ref<Environment> environment;
  Ref<Settings> settings;
  Ref<ICoreWebView2CookieManager> cookie_manager;
  bool closed = false;
  bool dead() const { return closed || environment->browser_exited; }

  std::string source = "about:blank";
  // The page's renderer is gone (render-exited): nothing is shown until the next navigation.
  bool renderer_gone = false;
  bool unresponsive = false;
  COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL memory_target = COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_NORMAL;
  UINT64 last_navigation_id = 0;
  std::optional<Navigation> current;  // the navigation under way
  std::optional<Navigation> last_committed;
  int next_script_id = 0;
  std::vector<DocumentScript> scripts;
  struct Filter {
    std::string pattern;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
  };
  std::vector<Filter> filters;
  std::vector<Ref<Download>> downloads;
  UINT64 next_download = 0;

  Event<ICoreWebView2NavigationStartingEventHandler> navigation_starting, frame_navigation_starting;
  Event<ICoreWebView2ContentLoadingEventHandler> content_loading;
  Event<ICoreWebView2SourceChangedEventHandler> source_changed;
  Event<ICoreWebView2NavigationCompletedEventHandler> navigation_completed, frame_navigation_completed;
  Event<ICoreWebView2NewWindowRequestedEventHandler> new_window_requested;
  Event<ICoreWebView2PermissionRequestedEventHandler> permission_requested;
  Event<ICoreWebView2WebMessageReceivedEventHandler> web_message_received;
  Event<ICoreWebView2WebResourceRequestedEventHandler> web_resource_requested;
  Event<ICoreWebView2ProcessFailedEventHandler> process_failed;
  Event<ICoreWebView2DownloadStartingEventHandler> download_starting;
  Event<ICoreWebView2NotificationReceivedEventHandler> notification_received;
  Event<ICoreWebView2DocumentTitleChangedEventHandler> document_title_changed;
  Event<ICoreWebView2HistoryChangedEventHandler> history_changed;
  Event<ICoreWebView2DOMContentLoadedEventHandler> dom_content_loaded;

  // navigation.cpp
  HRESULT start_navigation(Navigation navigation);
  // page.cpp: the control folder's commands for this view.
  void run_command(const Json& command);
  // The page's end when its process or the browser goes.
  void process_failed_event(COREWEBVIEW2_PROCESS_FAILED_KIND kind, COREWEBVIEW2_PROCESS_FAILED_REASON reason,
                            int exit_code);
  bool matches_filter(const std::string& uri) const;
  void close_everything();
};

struct Controller : Object<Controller, ICoreWebView2Controller2Vtbl> {
  static constexpr const IID* kIids[] = {&IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2};
  static const ICoreWebView2Controller2Vtbl& vtable();
  Ref<Environment> environment;
  Ref<View> view;
  HWND parent = nullptr;
  RECT bounds{};
  bool visible = true;
  double zoom = 1.0;
  COREWEBVIEW2_COLOR background{255, 255, 255, 255};
  bool closed = false;
  Event<ICoreWebView2AcceleratorKeyPressedEventHandler> accelerator_key_pressed;
  Event<ICoreWebView2ZoomFactorChangedEventHandler> zoom_factor_changed;
  Event<ICoreWebView2FocusChangedEventHandler> got_focus, lost_focus;
  Event<ICoreWebView2MoveFocusRequestedEventHandler> move_focus_requested;
  bool dead() const { return closed || environment->browser_exited; }
};

Ref<Controller> make_controller(Environment* environment, HWND parent);

// The controllers alive, for the control folder's commands (the newest gets them).
std::vector<Controller*>& controllers();
void run_command(const Json& command);

// Wildcard match of AddWebResourceRequestedFilter: '*' matches any run of characters.
bool wildcard_match(std::string_view pattern, std::string_view text);

// A JSON value's text as WebMessageReceived's args hold it.
std::wstring json_text(const Json& value);

}  // namespace standin
