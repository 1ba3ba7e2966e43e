// The loader's exports and the environment: what CreateCoreWebView2EnvironmentWithOptions makes,
// and the start-up failures LUMARO_WEBVIEW2_STANDIN_FAIL asks for.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "model.h"

namespace standin {
namespace {

// Both the environment's getter and the exported version function answer with this constant, so
// the two cannot disagree.
constexpr const wchar_t* kBrowserVersion = L"144.0.3719.77";

// LUMARO_WEBVIEW2_STANDIN_FAIL: HRESULTs, comma-separated, that the next environment or controller
// creations answer, one each, in order ("0" lets one succeed).
HRESULT next_start_result() {
  // The variable is read once, on the first call, and later changes to it have no effect. Base 0
  // accepts hexadecimal and decimal, and the unsigned conversion fits failure codes, whose top bit
  // is set. With "0x80070002,0" the first creation fails and the second succeeds.
  static std::vector<HRESULT> results = [] {
    std::vector<HRESULT> list;
    const char* text = std::getenv("LUMARO_WEBVIEW2_STANDIN_FAIL");
    if (text == nullptr) return list;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) {
      // Blank items take no turn, so "0x80004005,,0" holds two results, not three.
      if (item.find_first_not_of(" ") == std::string::npos) continue;
      list.push_back(static_cast<HRESULT>(std::strtoul(item.c_str(), nullptr, 0)));
    }
    return list;
  }();
  // Environments and controllers draw from this one counter, so the list follows the order of
  // calls whatever their kind. Once it is used up, everything succeeds.
  static size_t used = 0;
  return used < results.size() ? results[used++] : S_OK;
}

// A string getter's answer, freed on the way; empty when the getter failed.
template <class Getter>
std::string take(Getter getter) {
  LPWSTR text = nullptr;
  const HRESULT result = getter(&text);
  std::string out = SUCCEEDED(result) && text != nullptr ? utf8(text) : std::string();
  if (text != nullptr) CoTaskMemFree(text);
  return out;
}

// What the program's options ask for (ICoreWebView2EnvironmentOptions,
// ICoreWebView2EnvironmentOptions4::GetCustomSchemeRegistrations).
Json read_options(ICoreWebView2EnvironmentOptions* options, std::vector<Scheme>& schemes) {
  Json out = Json::object();
  // Without options the entry stays an empty object and schemes is left as it was.
  if (options == nullptr) return out;
  out["target_version"] =
      take([&](LPWSTR* text) { return options->lpVtbl->get_TargetCompatibleBrowserVersion(options, text); });
  out["arguments"] =
      take([&](LPWSTR* text) { return options->lpVtbl->get_AdditionalBrowserArguments(options, text); });
  out["language"] = take([&](LPWSTR* text) { return options->lpVtbl->get_Language(options, text); });
  // Custom schemes sit behind a later interface that an options object may lack. Then the list in
  // the entry is simply empty and the other options still count.
  ICoreWebView2EnvironmentOptions4* options4 = nullptr;
  Json listed = Json::array();
  if (SUCCEEDED(options->lpVtbl->QueryInterface(options, IID_ICoreWebView2EnvironmentOptions4,
                                                reinterpret_cast<void**>(&options4))) &&
      options4 != nullptr) {
    UINT32 count = 0;
    ICoreWebView2CustomSchemeRegistration** registrations = nullptr;
    if (SUCCEEDED(options4->lpVtbl->GetCustomSchemeRegistrations(options4, &count, &registrations)) &&
        registrations != nullptr) {
      for (UINT32 i = 0; i < count; ++i) {
        ICoreWebView2CustomSchemeRegistration* registration = registrations[i];
        if (registration == nullptr) continue;
        Scheme scheme;
        // The name is lowered here because Environment::scheme_of lowers the scheme of a URI and
        // then compares exactly.
        scheme.name = lower(
            take([&](LPWSTR* text) { return registration->lpVtbl->get_SchemeName(registration, text); }));
        BOOL flag = FALSE;
        if (SUCCEEDED(registration->lpVtbl->get_TreatAsSecure(registration, &flag)))
          scheme.treat_as_secure = flag != FALSE;
        flag = FALSE;
        if (SUCCEEDED(registration->lpVtbl->get_HasAuthorityComponent(registration, &flag)))
          scheme.has_authority = flag != FALSE;
        UINT32 origin_count = 0;
        LPWSTR* origins = nullptr;
        if (SUCCEEDED(registration->lpVtbl->GetAllowedOrigins(registration, &origin_count, &origins)) &&
            origins != nullptr) {
          // The caller owns both the strings and the array that holds them, so each origin is
          // freed after it is copied and the array last.
          for (UINT32 o = 0; o < origin_count; ++o) {
            scheme.allowed_origins.push_back(utf8(origins[o]));
            CoTaskMemFree(origins[o]);
          }
          CoTaskMemFree(origins);
        }
        listed.push_back({{"name", scheme.name},
                          {"treat_as_secure", scheme.treat_as_secure},
                          {"has_authority", scheme.has_authority},
                          {"allowed_origins", scheme.allowed_origins}});
        // The move empties scheme, so it has to follow the log entry above, which still reads its
        // fields.
        schemes.push_back(std::move(scheme));
        // Each registration came with a reference that is given back here; the array itself is
        // freed after the loop.
        registration->lpVtbl->Release(registration);
      }
      CoTaskMemFree(registrations);
    }
    options4->lpVtbl->Release(options4);
  }
  out["schemes"] = listed;
  return out;
}

}  // namespace

// Commands that come before any web view wait for the first one.
std::vector<Json>& waiting_commands() {
  static std::vector<Json> list;
  return list;
}

// The newest web view that is not closed takes each command; "process-failed" of the browser
// reaches a closed one too, as the browser process outlives its views.
void run_command(const Json& command) {
  // The list is walked from its end, where the newest controller stands, and closed ones are
  // skipped.
  auto& list = controllers();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if ((*it)->closed) continue;
    // This reference keeps the view alive while the command runs, even if the command closes it.
    // The iterator is not used again afterwards, so the list may change in the meantime.
    Ref<View> view = (*it)->view;
    view->run_command(command);
    return;
  }
  // The command is kept, not dropped; the next controller that is created successfully causes the
  // waiting ones to be run again.
  waiting_commands().push_back(command);
  log({{"waiting", "no web view yet"}, {"command", command}});
}

// ---- workers -------------------------------------------------------------------------------

void Workers::run(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  // Those that have ended are joined here, so the list holds only the running ones.
  std::erase_if(workers_, [](Worker& worker) {
    // Only threads that have raised their flag are joined, so starting a new task does not wait
    // for a long one. The join is still required, because destroying a joinable std::thread ends
    // the program.
    if (!worker.done->load()) return false;
    worker.thread.join();
    return true;
  });
  // The flag is shared between the list entry and the thread, since the entry may move as the
  // vector grows. The thread raises it as its last step, after the task has returned.
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back({std::thread([task = std::move(task), done] {
                        task();
                        done->store(true);
                      }),
                      done});
}

Workers::~Workers() {
  // Destruction blocks until every remaining task has returned, so a task that never ends would
  // hold it up for good.
  std::lock_guard lock(mutex_);
  for (Worker& worker : workers_) worker.thread.join();
}

// ---- the environment -----------------------------------------------------------------------

const Scheme* Environment::scheme_of(const std::string& uri) const {
  const size_t colon = uri.find(':');
  if (colon == std::string::npos) return nullptr;
  const std::string name = lower(uri.substr(0, colon));
  for (const Scheme& scheme : schemes)
    if (scheme.name == name) return &scheme;
  return nullptr;
}

// The profile's persistent cookies outlive the process, as the runtime keeps them in the user data
// folder; session cookies end with it.
void Environment::save_cookies() const {
  // Without a user data folder the cookies live in memory only.
  if (user_data_folder.empty()) return;
  Json list = Json::array();
  for (const StoredCookie& cookie : cookies.matching(""))
    if (!cookie.session()) list.push_back(to_json(cookie));
  const std::wstring folder = wide(user_data_folder);
  // The result is ignored because the folder usually exists already, which counts as a failure
  // here. If it could not be made, opening the file below fails and the function returns.
  CreateDirectoryW(folder.c_str(), nullptr);
  const std::wstring target = folder + L"\\standin-cookies.json", temporary = target + L".new";
  {
    // The text goes to a second file that then takes the old one's place, so an interrupted write
    // does not leave half a list under the real name. The inner block closes the stream first, as
    // Windows would not normally move a file that is still open for writing.
    std::ofstream out(temporary.c_str(), std::ios::binary | std::ios::trunc);
    out << list.dump();
    if (!out) return;
  }
  MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

void Environment::load_cookies() {
  if (user_data_folder.empty()) return;
  std::ifstream in((wide(user_data_folder) + L"\\standin-cookies.json").c_str(), std::ios::binary);
  if (!in) return;
  // The last argument turns exceptions off: damaged text gives a discarded value, which is no
  // array, so the environment starts without saved cookies.
  Json list = Json::parse(in, nullptr, false);
  if (!list.is_array()) return;
  for (const Json& item : list) {
    if (!item.is_object()) continue;
    StoredCookie cookie;
    cookie.name = item.value("name", "");
    cookie.value = item.value("value", "");
    cookie.domain = item.value("domain", "");
    cookie.path = item.value("path", "/");
    // The default must be a double, since its type decides how the number is read; an integer -1
    // would cut off fractions and could not hold distant dates.
    cookie.expires = item.value("expires", -1.0);
    cookie.secure = item.value("secure", false);
    cookie.http_only = item.value("http_only", false);
    const std::string same_site = item.value("same_site", "lax");
    cookie.same_site = same_site == "none"     ? COREWEBVIEW2_COOKIE_SAME_SITE_KIND_NONE
                       : same_site == "strict" ? COREWEBVIEW2_COOKIE_SAME_SITE_KIND_STRICT
                                               : COREWEBVIEW2_COOKIE_SAME_SITE_KIND_LAX;
    // Going through put drops cookies that expired while the program was not running and merges
    // duplicates. Entries without a name or a domain are skipped.
    if (!cookie.name.empty() && !cookie.domain.empty()) cookies.put(cookie);
  }
}

const ICoreWebView2EnvironmentVtbl& Environment::vtable() {
  static const ICoreWebView2EnvironmentVtbl table = make_vtable([](ICoreWebView2EnvironmentVtbl& v) {
    // ICoreWebView2Environment::CreateCoreWebView2Controller: the controller comes through the
    // handler, later, from the loop.
    v.CreateCoreWebView2Controller =
        [](ICoreWebView2Environment* This, HWND parent,
           ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) -> HRESULT {
      Environment* self = of(This);
      // An exited browser uses up no planned result. Otherwise one is taken before the arguments
      // are checked, so a call refused for its handler or window still spends its turn.
      const HRESULT result = self->browser_exited ? kInvalidState : next_start_result();
      log_call("CreateCoreWebView2Controller",
               {{"parent", reinterpret_cast<uintptr_t>(parent)}, {"result", hex(result)}});
      if (handler == nullptr) return E_POINTER;
      if (!IsWindow(parent)) return E_INVALIDARG;
      Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> done(handler);
      Ref<Environment> environment(self);
      // A planned failure also arrives here: the call itself returns S_OK and the handler receives
      // the failing result with a null controller.
      post([environment, parent, done, result] {
        if (FAILED(result)) {
          done->lpVtbl->Invoke(done.get(), result, nullptr);
          return;
        }
        Ref<Controller> controller = make_controller(environment.get(), parent);
        log_event("ControllerCreated");
        done->lpVtbl->Invoke(done.get(), S_OK, controller->as<ICoreWebView2Controller>());
        // The waiting commands are posted once more and not run at once, so the handler has
        // returned and the program has had its chance to set up the view.
        post([] {
          // The list is emptied before the loop starts. If the view has been closed by then,
          // run_command puts the commands back, and that must not alter the list being walked.
          for (const Json& command : std::exchange(waiting_commands(), {})) run_command(command);
        });
      });
      return S_OK;
    };
    // ICoreWebView2Environment::CreateWebResourceResponse.
    v.CreateWebResourceResponse = [](ICoreWebView2Environment* This, IStream* content, int status,
                                     LPCWSTR reason, LPCWSTR headers,
                                     ICoreWebView2WebResourceResponse** out) -> HRESULT {
      if (of(This)->browser_exited) return kInvalidState;
      if (out == nullptr) return E_POINTER;
      auto response = Response::make();
      // The content may be null, for a response without a body; get_Content then answers S_OK with
      // a null stream.
      response->content = Ref<IStream>(content);
      response->status = status;
      response->reason = reason ? reason : L"";
      response->headers = headers ? headers : L"";
      log_call("CreateWebResourceResponse", {{"status", status},
                                             {"reason", utf8(response->reason)},
                                             {"headers", utf8(response->headers)},
                                             {"has_content", content != nullptr}});
      return response.give(out);
    };
    v.get_BrowserVersionString = [](ICoreWebView2Environment*, LPWSTR* out) -> HRESULT {
      return out_string(std::wstring(kBrowserVersion), out);
    };
    v.add_NewBrowserVersionAvailable = [](ICoreWebView2Environment*,
                                          ICoreWebView2NewBrowserVersionAvailableEventHandler*,
                                          EventRegistrationToken* token) -> HRESULT {
      // The event is never raised, so the handler is not kept and the token carries no meaning;
      // the matching remove call has nothing to undo.
      if (token) token->value = 0;
      return S_OK;
    };
    v.remove_NewBrowserVersionAvailable = [](ICoreWebView2Environment*, EventRegistrationToken) -> HRESULT {
      return S_OK;
    };
  });
  return table;
}

// ICoreWebView2WebResourceResponse: the status and headers the program set.
const ICoreWebView2WebResourceResponseVtbl& Response::vtable() {
  static const ICoreWebView2WebResourceResponseVtbl table =
      make_vtable([](ICoreWebView2WebResourceResponseVtbl& v) {
        v.get_StatusCode = field<&Response::status>;
        v.put_StatusCode = [](ICoreWebView2WebResourceResponse* This, int status) -> HRESULT {
          of(This)->status = status;
          return S_OK;
        };
        v.get_ReasonPhrase = [](ICoreWebView2WebResourceResponse* This, LPWSTR* out) -> HRESULT {
          return out_string(of(This)->reason, out);
        };
        v.put_ReasonPhrase = [](ICoreWebView2WebResourceResponse* This, LPCWSTR reason) -> HRESULT {
          of(This)->reason = reason ? reason : L"";
          return S_OK;
        };
        v.get_Content = [](ICoreWebView2WebResourceResponse* This, IStream** out) -> HRESULT {
          if (out == nullptr) return E_POINTER;
          *out = nullptr;
          return of(This)->content ? of(This)->content.give(out) : S_OK;
        };
        v.put_Content = [](ICoreWebView2WebResourceResponse* This, IStream* content) -> HRESULT {
          of(This)->content = Ref<IStream>(content);
          return S_OK;
        };
      });
  return table;
}

}  // namespace standin

using namespace standin;

// CreateCoreWebView2EnvironmentWithOptions: the environment comes through the handler, later, from
// the loop of the calling thread. A missing runtime is answered by the call itself, as the loader
// does (HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)); every other failure comes through the handler.
STDAPI CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  const HRESULT result = next_start_result();
  std::vector<Scheme> schemes;
  // The options are read during the call and copied, since the posted task receives only the
  // schemes and the folder and holds no reference to the options object.
  Json entry = read_options(options, schemes);
  entry["browser_folder"] = utf8(browser_folder);
  entry["user_data_folder"] = utf8(user_data_folder);
  entry["result"] = hex(result);
  log_call("CreateCoreWebView2EnvironmentWithOptions", entry);
  if (handler == nullptr) return E_POINTER;
  if (result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return result;
  // GetLastError is read directly after the failure, before another call can overwrite it. The
  // thread is started before the command poll and the posted task.
  if (!start_ui_thread()) return HRESULT_FROM_WIN32(GetLastError());
  start_command_poll(run_command);
  Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> done(handler);
  std::string folder = utf8(user_data_folder);
  // The lambda is mutable so that it can move the schemes and the folder out of its captures,
  // which means the task is good for one run only.
  post([done, result, schemes = std::move(schemes), folder = std::move(folder)]() mutable {
    if (FAILED(result)) {
      done->lpVtbl->Invoke(done.get(), result, nullptr);
      return;
    }
    auto environment = Environment::make();
    environment->schemes = std::move(schemes);
    environment->user_data_folder = std::move(folder);
    // Loading needs the folder set just above, and it comes before the handler so that the program
    // finds its saved cookies from the first moment.
    environment->load_cookies();
    log_event("EnvironmentCreated");
    done->lpVtbl->Invoke(done.get(), S_OK, environment->as<ICoreWebView2Environment>());
  });
  return S_OK;
}

// Null arguments mean no browser folder, no options and no user data folder, so cookies of such an
// environment are not saved.
STDAPI CreateCoreWebView2Environment(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  return CreateCoreWebView2EnvironmentWithOptions(nullptr, nullptr, nullptr, handler);
}

// GetAvailableCoreWebView2BrowserVersionString: the one version this runtime is.
STDAPI GetAvailableCoreWebView2BrowserVersionString(PCWSTR browser_folder, LPWSTR* version) {
  // The browser folder is only logged; it does not affect the answer.
  log_call("GetAvailableCoreWebView2BrowserVersionString", {{"browser_folder", utf8(browser_folder)}});
  if (version == nullptr) return E_POINTER;
  return out_string(std::wstring(kBrowserVersion), version);
}
