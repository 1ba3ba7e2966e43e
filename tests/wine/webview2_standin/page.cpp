// What a page, its user and the browser's processes do, played from the control folder's commands
// (standin.h lists them): web messages, link clicks, new windows, downloads, process failures,
// notifications, permission requests, keys and the user's own zoom.
#include <shlobj.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "model.h"

namespace standin {
namespace {

// Reads an optional string field of a command. A key that is absent and one holding another JSON
// type both give the fallback, so {"uri": 5} reads as an empty uri instead of throwing.
std::string text_of(const Json& command, const char* key, const std::string& fallback = "") {
  return command.contains(key) && command[key].is_string() ? command[key].get<std::string>() : fallback;
}

// ---- web messages --------------------------------------------------------------------------

// ICoreWebView2WebMessageReceivedEventArgs: TryGetWebMessageAsString answers only a message that
// was posted as a string; for any other JSON it is E_INVALIDARG.
struct MessageArgs : Object<MessageArgs, ICoreWebView2WebMessageReceivedEventArgsVtbl> {
  static constexpr const IID* kIids[] = {&IID_ICoreWebView2WebMessageReceivedEventArgs};
  static const ICoreWebView2WebMessageReceivedEventArgsVtbl& vtable();
  std::string source, json;
  // Set by run_command just when the posted JSON is a string; an empty optional is what makes
  // TryGetWebMessageAsString fail, while an empty string still counts as a message.
  std::optional<std::string> text;
};

const ICoreWebView2WebMessageReceivedEventArgsVtbl& MessageArgs::vtable() {
  using A = ICoreWebView2WebMessageReceivedEventArgs;
  // The table is filled once, on the first call, and shared by the instances of this type. Its
  // entries are captureless lambdas, since a COM vtable holds plain function pointers; the
  // object's state is reached through of(This).
  static const ICoreWebView2WebMessageReceivedEventArgsVtbl table =
      make_vtable([](ICoreWebView2WebMessageReceivedEventArgsVtbl& v) {
        v.get_Source = [](A* This, LPWSTR* out) -> HRESULT { return out_string(of(This)->source, out); };
        v.get_WebMessageAsJson = [](A* This, LPWSTR* out) -> HRESULT {
          return out_string(of(This)->json, out);
        };
        v.TryGetWebMessageAsString = [](A* This, LPWSTR* out) -> HRESULT {
          if (out == nullptr) return E_POINTER;
          *out = nullptr;
          // The out pointer was cleared above, so a caller that ignores the failure reads null and
          // not a stale pointer.
          if (!of(This)->text) return E_INVALIDARG;
          return out_string(*of(This)->text, out);
        };
      });
  return table;
}

// ---- new windows ---------------------------------------------------------------------------

struct NewWindowArgs : Object<NewWindowArgs, ICoreWebView2NewWindowRequestedEventArgsVtbl> {
  static constexpr const IID* kIids[] = {&IID_ICoreWebView2NewWindowRequestedEventArgs};
  static const ICoreWebView2NewWindowRequestedEventArgsVtbl& vtable();
  std::string uri;
  // handled is the program's answer. deferred records that a deferral was handed out, which tells
  // run_command to leave the finishing step to that deferral instead of running it when the event
  // returns.
  bool handled = false, deferred = false;
  Ref<ICoreWebView2> new_window;
  // The step that reads the program's answer and acts on it. The closure stored here captures a
  // reference to these same args, so the two hold each other until the closure is moved out to be
  // run.
  std::function<void()> on_complete;
};

const ICoreWebView2NewWindowRequestedEventArgsVtbl& NewWindowArgs::vtable() {
  using A = ICoreWebView2NewWindowRequestedEventArgs;
  static const ICoreWebView2NewWindowRequestedEventArgsVtbl table =
      make_vtable([](ICoreWebView2NewWindowRequestedEventArgsVtbl& v) {
        v.get_Uri = [](A* This, LPWSTR* out) -> HRESULT { return out_string(of(This)->uri, out); };
        v.put_NewWindow = [](A* This, ICoreWebView2* view) -> HRESULT {
          of(This)->new_window = Ref<ICoreWebView2>(view);
          return S_OK;
        };
        v.get_NewWindow = [](A* This, ICoreWebView2** out) -> HRESULT {
          if (out == nullptr) return E_POINTER;
          *out = nullptr;
          // Without a view set this succeeds with null in the out pointer, so "none given" is not
          // an error for the caller.
          return of(This)->new_window ? of(This)->new_window.give(out) : S_OK;
        };
        v.put_Handled = [](A* This, BOOL handled) -> HRESULT {
          // BOOL is an int in which any nonzero value means true; comparing with FALSE turns 2 or
          // -1 into true as well.
          of(This)->handled = handled != FALSE;
          return S_OK;
        };
        v.get_Handled = field<&NewWindowArgs::handled>;
        // Commands have no field for this: each new window played here counts as opened by the
        // user.
        v.get_IsUserInitiated = [](A*, BOOL* out) -> HRESULT {
          if (out == nullptr) return E_POINTER;
          *out = TRUE;
          return S_OK;
        };
        v.GetDeferral = [](A* This, ICoreWebView2Deferral** out) -> HRESULT {
          NewWindowArgs* self = of(This);
          // One deferral per event: a second request fails, so two holders can't both believe that
          // the answer waits for them.
          if (self->deferred) return kInvalidState;
          self->deferred = true;
          // The deferral's callback owns a reference to the args, which keeps them and the stored
          // answer alive after the event handler has returned.
          Ref<NewWindowArgs> args(self);
          return Deferral::make([args] {
                   // The exchange empties on_complete before running it. A repeated completion
                   // finds nothing to call, and the mutual reference between args and closure is
                   // broken.
                   if (auto done = std::exchange(args->on_complete, nullptr)) done();
                 })
              .give(out);
        };
      });
  return table;
}

// ---- downloads -----------------------------------------------------------------------------

}  // namespace

// ICoreWebView2DownloadOperation.
struct Download : Object<Download, ICoreWebView2DownloadOperationVtbl> {
  static constexpr const IID* kIids[] = {&IID_ICoreWebView2DownloadOperation};
  static const ICoreWebView2DownloadOperationVtbl& vtable();
  // Path starts as the proposed path and is replaced by the program's choice when the download's
  // finishing step runs; the file is written to the value held then.
  std::string uri, path, mime = "application/octet-stream";
  COREWEBVIEW2_DOWNLOAD_STATE state = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
  COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE;
  // A total of -1 means that the size is not known yet. It stays so until the body is at hand,
  // since the size is taken from the body's length.
  INT64 received = 0, total = -1;
  Event<ICoreWebView2StateChangedEventHandler> state_changed;
  Event<ICoreWebView2BytesReceivedChangedEventHandler> bytes_changed;
  Event<ICoreWebView2EstimatedEndTimeChangedEventHandler> end_time_changed;
  // The one place where the state moves. Callers set reason and received first, because the log
  // entry reads reason and handlers may query both as soon as StateChanged is raised.
  void change(COREWEBVIEW2_DOWNLOAD_STATE next) {
    // Reaching the same state again is silent, so a download that is already interrupted does not
    // report it twice.
    if (state == next) return;
    state = next;
    // Logged before the handlers run, so that in the log the change precedes whatever the program
    // does in response.
    log_event("DownloadStateChanged",
              {{"uri", uri},
               {"path", path},
               {"state", next == COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED     ? "completed"
                         : next == COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED ? "interrupted"
                                                                           : "in-progress"},
               {"interrupt_reason", static_cast<int>(reason)},
               {"handlers", state_changed.size()}});
    state_changed.raise(as<ICoreWebView2DownloadOperation>(), nullptr);
  }
};

const ICoreWebView2DownloadOperationVtbl& Download::vtable() {
  using D = ICoreWebView2DownloadOperation;
  static const ICoreWebView2DownloadOperationVtbl table =
      make_vtable([](ICoreWebView2DownloadOperationVtbl& v) {
        v.add_StateChanged = [](D* This, ICoreWebView2StateChangedEventHandler* handler,
                                EventRegistrationToken* token) -> HRESULT {
          log_call("DownloadOperation.add_StateChanged");
          return of(This)->state_changed.add(handler, token);
        };
        v.remove_StateChanged = [](D* This, EventRegistrationToken token) -> HRESULT {
          log_call("DownloadOperation.remove_StateChanged");
          return of(This)->state_changed.remove(token);
        };
        v.add_BytesReceivedChanged = [](D* This, ICoreWebView2BytesReceivedChangedEventHandler* handler,
                                        EventRegistrationToken* token) -> HRESULT {
          return of(This)->bytes_changed.add(handler, token);
        };
        v.remove_BytesReceivedChanged = [](D* This, EventRegistrationToken token) -> HRESULT {
          return of(This)->bytes_changed.remove(token);
        };
        v.add_EstimatedEndTimeChanged = [](D* This, ICoreWebView2EstimatedEndTimeChangedEventHandler* handler,
                                           EventRegistrationToken* token) -> HRESULT {
          return of(This)->end_time_changed.add(handler, token);
        };
        v.remove_EstimatedEndTimeChanged = [](D* This, EventRegistrationToken token) -> HRESULT {
          return of(This)->end_time_changed.remove(token);
        };
        v.get_Uri = [](D* This, LPWSTR* out) -> HRESULT { return out_string(of(This)->uri, out); };
        v.get_ContentDisposition = [](D*, LPWSTR* out) -> HRESULT { return out_string(std::string(), out); };
        v.get_MimeType = [](D* This, LPWSTR* out) -> HRESULT { return out_string(of(This)->mime, out); };
        v.get_TotalBytesToReceive = field<&Download::total>;
        v.get_BytesReceived = field<&Download::received>;
        v.get_ResultFilePath = [](D* This, LPWSTR* out) -> HRESULT {
          return out_string(of(This)->path, out);
        };
        v.get_State = field<&Download::state>;
        v.get_InterruptReason = field<&Download::reason>;
        // ICoreWebView2DownloadOperation::Cancel: the download ends as interrupted, USER_CANCELED.
        v.Cancel = [](D* This) -> HRESULT {
          Download* self = of(This);
          log_call("DownloadOperation.Cancel", {{"uri", self->uri}});
          // A download that has already completed or been interrupted keeps its state and reason;
          // the call still succeeds.
          if (self->state != COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) return S_OK;
          // The reason is recorded at once but the state follows in the posted task, so until that
          // task runs get_State still answers in-progress.
          self->reason = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_USER_CANCELED;
          // The posted task holds its own reference, because the program may release the operation
          // right after Cancel returns.
          Ref<Download> keep(self);
          // Posted instead of called directly, so StateChanged is not raised inside the program's
          // own call to Cancel.
          post([keep] { keep->change(COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED); });
          return S_OK;
        };
        v.get_CanResume = [](D*, BOOL* out) -> HRESULT {
          if (out == nullptr) return E_POINTER;
          *out = FALSE;
          return S_OK;
        };
      });
  return table;
}

namespace {

// ICoreWebView2DownloadStartingEventArgs.
struct DownloadArgs : Object<DownloadArgs, ICoreWebView2DownloadStartingEventArgsVtbl> {
  static constexpr const IID* kIids[] = {&IID_ICoreWebView2DownloadStartingEventArgs};
  static const ICoreWebView2DownloadStartingEventArgsVtbl& vtable();
  Ref<Download> operation;
  // cancel and handled are the program's answers, read when the finishing step runs; deferred
  // decides whether that happens on return from the event or on the deferral's completion.
  bool cancel = false, handled = false, deferred = false;
  // Holds the proposed path when the event is raised. The program's replacement lands here first
  // and reaches the operation in the finishing step, so until then the operation still reports the
  // proposal.
  std::string path;
  std::function<void()> on_complete;
};

const ICoreWebView2DownloadStartingEventArgsVtbl& DownloadArgs::vtable() {
  using A = ICoreWebView2DownloadStartingEventArgs;
  static const ICoreWebView2DownloadStartingEventArgsVtbl table =
      make_vtable([](ICoreWebView2DownloadStartingEventArgsVtbl& v) {
        v.get_DownloadOperation = [](A* This, ICoreWebView2DownloadOperation** out) -> HRESULT {
          return of(This)->operation.give(out);
        };
        v.get_Cancel = field<&DownloadArgs::cancel>;
        v.put_Cancel = [](A* This, BOOL cancel) -> HRESULT {
          of(This)->cancel = cancel != FALSE;
          return S_OK;
        };
        v.get_ResultFilePath = [](A* This, LPWSTR* out) -> HRESULT {
          return out_string(of(This)->path, out);
        };
        v.put_ResultFilePath = [](A* This, LPCWSTR path) -> HRESULT {
          // A null path is refused and the path set before stays in force.
          if (path == nullptr) return E_INVALIDARG;
          of(This)->path = utf8(path);
          return S_OK;
        };
        v.get_Handled = field<&DownloadArgs::handled>;
        v.put_Handled = [](A* This, BOOL handled) -> HRESULT {
          of(This)->handled = handled != FALSE;
          return S_OK;
        };
        v.GetDeferral = [](A* This, ICoreWebView2Deferral** out) -> HRESULT {
          DownloadArgs* self = of(This);
          // As with new windows, one deferral is given per event, so the download is started by a
          // single completion.
          if (self->deferred) return kInvalidState;
          self->deferred = true;
          Ref<DownloadArgs> args(self);
          return Deferral::make([args] {
                   if (auto done = std::exchange(args->on_complete, nullptr)) done();
                 })
              .give(out);
        };
      });
  return table;
}

// Gives the folder as UTF-8, or an empty string when the shell can't name it.
std::string downloads_folder() {
  PWSTR folder = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &folder))) out = utf8(folder);
  // The shell allocates the buffer and the caller frees it, whether or not the call succeeded;
  // CoTaskMemFree accepts null, so no test is needed.
  CoTaskMemFree(folder);
  return out;
}

// Answers by attributes, so a folder of that name counts as existing too, and a path whose
// attributes can't be read counts as absent.
bool file_exists(const std::string& path) {
  return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Writes the whole file under a temporary name first and then moves it over the target: the
// runtime downloads into an intermediate file and gives it the result path only when complete.
bool write_download(const std::string& path, const std::string& bytes) {
  const std::wstring target = wide(path);
  // Both separators are accepted, since the program may hand over either. For C:\a\b.txt the last
  // one is at index 4, and the part before it, C:\a, is the folder to create.
  const size_t slash = target.find_last_of(L"\\/");
  // Creates missing parent folders as well. The result is not looked at because an existing folder
  // is also reported as an error code; a folder that really is missing shows when the file can't
  // be opened.
  if (slash != std::wstring::npos) SHCreateDirectoryExW(nullptr, target.substr(0, slash).c_str(), nullptr);
  const std::wstring temporary = target + L".crdownload";
  {
    // Binary mode keeps the bytes from newline translation, and trunc drops what an earlier
    // attempt left under the temporary name. The enclosing block closes the stream before the
    // move, since the open handle would stand in its way.
    std::ofstream out(temporary.c_str(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A stream that failed to open ignores the write and stays failed, so this one test covers
    // both opening and writing. On failure the target has not been touched.
    if (!out) return false;
  }
  // An existing target is replaced. MoveFileExW returns nonzero on success, hence the comparison.
  return MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) !=
         0;
}

// Maps a command's reason to the API's value. An empty or unknown name falls through to
// NETWORK_FAILED, which is therefore the reason of an interruption that names none.
COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON interrupt_reason(const std::string& name) {
  if (name == "network-timeout") return COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NETWORK_TIMEOUT;
  if (name == "network-disconnected") return COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NETWORK_DISCONNECTED;
  if (name == "server-failed") return COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_SERVER_FAILED;
  if (name == "file-no-space") return COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_NO_SPACE;
  if (name == "file-access-denied") return COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_ACCESS_DENIED;
  if (name == "user-canceled") return COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_USER_CANCELED;
  return COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NETWORK_FAILED;
}

// ---- permissions ---------------------------------------------------------------------------

struct PermissionArgs : Object<PermissionArgs, ICoreWebView2PermissionRequestedEventArgsVtbl> {
  static constexpr const IID* kIids[] = {&IID_ICoreWebView2PermissionRequestedEventArgs};
  static const ICoreWebView2PermissionRequestedEventArgsVtbl& vtable();
  std::string uri;
  COREWEBVIEW2_PERMISSION_KIND kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
  // Stays DEFAULT unless the program calls put_State, so an event without handlers is answered as
  // "default".
  COREWEBVIEW2_PERMISSION_STATE state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
  bool deferred = false;
  std::function<void()> on_complete;
};

const ICoreWebView2PermissionRequestedEventArgsVtbl& PermissionArgs::vtable() {
  using A = ICoreWebView2PermissionRequestedEventArgs;
  static const ICoreWebView2PermissionRequestedEventArgsVtbl table =
      make_vtable([](ICoreWebView2PermissionRequestedEventArgsVtbl& v) {
        v.get_Uri = [](A* This, LPWSTR* out) -> HRESULT { return out_string(of(This)->uri, out); };
        v.get_PermissionKind = field<&PermissionArgs::kind>;
        v.get_IsUserInitiated = [](A*, BOOL* out) -> HRESULT {
          if (out == nullptr) return E_POINTER;
          *out = TRUE;
          return S_OK;
        };
        v.get_State = field<&PermissionArgs::state>;
        v.put_State = [](A* This, COREWEBVIEW2_PERMISSION_STATE state) -> HRESULT {
          of(This)->state = state;
          return S_OK;
        };
        v.GetDeferral = [](A* This, ICoreWebView2Deferral** out) -> HRESULT {
          PermissionArgs* self = of(This);
          // A second deferral is refused; the answer is logged by one completion.
          if (self->deferred) return kInvalidState;
          self->deferred = true;
          Ref<PermissionArgs> args(self);
          return Deferral::make([args] {
                   if (auto done = std::exchange(args->on_complete, nullptr)) done();
                 })
              .give(out);
        };
      });
  return table;
}

// Names the state for the log; any value other than ALLOW or DENY reads as "default".
const char* state_name(COREWEBVIEW2_PERMISSION_STATE state) {
  return state == COREWEBVIEW2_PERMISSION_STATE_ALLOW  ? "allow"
         : state == COREWEBVIEW2_PERMISSION_STATE_DENY ? "deny"
                                                       : "default";
}

// ---- notifications -------------------------------------------------------------------------

}  // namespace

// ICoreWebView2Notification: what the page's Notification holds, and the program's reports.
struct Notification : Object<Notification, ICoreWebView2NotificationVtbl> {
  static constexpr const IID* kIids[] = {&IID_ICoreWebView2Notification};
  static const ICoreWebView2NotificationVtbl& vtable();
  std::string title, body, tag, origin;
  Event<ICoreWebView2NotificationCloseRequestedEventHandler> close_requested;
  // Set when the program reports the close. It takes the notification out of the search for
  // "close-notification" at once, and out of the list when the next notification arrives.
  bool closed = false;
};

const ICoreWebView2NotificationVtbl& Notification::vtable() {
  using N = ICoreWebView2Notification;
  static const ICoreWebView2NotificationVtbl table = make_vtable([](ICoreWebView2NotificationVtbl& v) {
    v.add_CloseRequested = [](N* This, ICoreWebView2NotificationCloseRequestedEventHandler* handler,
                              EventRegistrationToken* token) -> HRESULT {
      log_call("Notification.add_CloseRequested", {{"tag", of(This)->tag}});
      return of(This)->close_requested.add(handler, token);
    };
    v.remove_CloseRequested = [](N* This, EventRegistrationToken token) -> HRESULT {
      log_call("Notification.remove_CloseRequested", {{"tag", of(This)->tag}});
      return of(This)->close_requested.remove(token);
    };
    // ICoreWebView2Notification::ReportShown, ReportClicked and ReportClosed: the page hears its
    // show, click and close events from these (here, the log does).
    v.ReportShown = [](N* This) -> HRESULT {
      log_call("Notification.ReportShown", {{"tag", of(This)->tag}, {"title", of(This)->title}});
      // Nothing in the notification changes here; the call log is where a test sees that the
      // program reported it.
      return S_OK;
    };
    v.ReportClicked = [](N* This) -> HRESULT {
      log_call("Notification.ReportClicked", {{"tag", of(This)->tag}, {"title", of(This)->title}});
      return S_OK;
    };
    v.ReportClosed = [](N* This) -> HRESULT {
      // Marks the notification without removing it from the open list, which may be in the middle
      // of a search when a CloseRequested handler makes this call.
      of(This)->closed = true;
      log_call("Notification.ReportClosed", {{"tag", of(This)->tag}, {"title", of(This)->title}});
      return S_OK;
    };
    v.get_Title = [](N* This, LPWSTR* out) -> HRESULT { return out_string(of(This)->title, out); };
    v.get_Body = [](N* This, LPWSTR* out) -> HRESULT { return out_string(of(This)->body, out); };
    v.get_Tag = [](N* This, LPWSTR* out) -> HRESULT { return out_string(of(This)->tag, out); };
    v.get_Language = [](N*, LPWSTR* out) -> HRESULT { return out_string(std::string(), out); };
    v.get_IconUri = [](N*, LPWSTR* out) -> HRESULT { return out_string(std::string(), out); };
    v.get_BadgeUri = [](N*, LPWSTR* out) -> HRESULT { return out_string(std::string(), out); };
    v.get_BodyImageUri = [](N*, LPWSTR* out) -> HRESULT { return out_string(std::string(), out); };
    v.get_Direction = [](N*, COREWEBVIEW2_TEXT_DIRECTION_KIND* out) -> HRESULT {
      if (out == nullptr) return E_POINTER;
      *out = COREWEBVIEW2_TEXT_DIRECTION_KIND_DEFAULT;
      return S_OK;
    };
    v.get_ShouldRenotify = [](N*, BOOL* out) -> HRESULT {
      if (out == nullptr) return E_POINTER;
      *out = FALSE;
      return S_OK;
    };
    // The getters share one signature and the same answer, FALSE, so the pointer is reused. This
    // has to come after get_ShouldRenotify is assigned, because it copies the pointer that is in
    // the table at this moment.
    v.get_RequiresInteraction = v.get_ShouldRenotify;
    v.get_IsSilent = v.get_ShouldRenotify;
    v.get_Timestamp = [](N*, double* out) -> HRESULT {
      if (out == nullptr) return E_POINTER;
      *out = unix_now() * 1000;
      return S_OK;
    };
  });
  return table;
}

namespace {

struct NotificationArgs : Object<NotificationArgs, ICoreWebView2NotificationReceivedEventArgsVtbl> {
  static constexpr const IID* kIids[] = {&IID_ICoreWebView2NotificationReceivedEventArgs};
  static const ICoreWebView2NotificationReceivedEventArgsVtbl& vtable();
  // Must be set before the event is raised: get_SenderOrigin reads through it without a test.
  Ref<Notification> notification;
  bool handled = false, deferred = false;
  std::function<void()> on_complete;
};

const ICoreWebView2NotificationReceivedEventArgsVtbl& NotificationArgs::vtable() {
  using A = ICoreWebView2NotificationReceivedEventArgs;
  static const ICoreWebView2NotificationReceivedEventArgsVtbl table =
      make_vtable([](ICoreWebView2NotificationReceivedEventArgsVtbl& v) {
        v.get_SenderOrigin = [](A* This, LPWSTR* out) -> HRESULT {
          return out_string(of(This)->notification->origin, out);
        };
        v.get_Notification = [](A* This, ICoreWebView2Notification** out) -> HRESULT {
          return of(This)->notification.give(out);
        };
        v.put_Handled = [](A* This, BOOL handled) -> HRESULT {
          of(This)->handled = handled != FALSE;
          return S_OK;
        };
        v.get_Handled = field<&NotificationArgs::handled>;
        v.GetDeferral = [](A* This, ICoreWebView2Deferral** out) -> HRESULT {
          NotificationArgs* self = of(This);
          // Same rule as for the other deferrable events: a second request fails, and the first
          // deferral decides when the answer is read.
          if (self->deferred) return kInvalidState;
          self->deferred = true;
          Ref<NotificationArgs> args(self);
          return Deferral::make([args] {
                   if (auto done = std::exchange(args->on_complete, nullptr)) done();
                 })
              .give(out);
        };
      });
  return table;
}

// The notifications shown and not closed, newest last, for "close-notification".
std::vector<Ref<Notification>>& open_notifications() {
  static std::vector<Ref<Notification>> list;
  return list;
}

// ---- process failures ----------------------------------------------------------------------

struct FailedArgs : Object<FailedArgs, ICoreWebView2ProcessFailedEventArgs2Vtbl> {
  // One object answers to both interface ids. The second interface derives from the first, so its
  // table begins with the first one's entries and can serve callers of either.
  static constexpr const IID* kIids[] = {&IID_ICoreWebView2ProcessFailedEventArgs,
                                         &IID_ICoreWebView2ProcessFailedEventArgs2};
  static const ICoreWebView2ProcessFailedEventArgs2Vtbl& vtable();
  COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
  COREWEBVIEW2_PROCESS_FAILED_REASON reason{};
  int exit_code = 0;
};

const ICoreWebView2ProcessFailedEventArgs2Vtbl& FailedArgs::vtable() {
  using A = ICoreWebView2ProcessFailedEventArgs2;
  static const ICoreWebView2ProcessFailedEventArgs2Vtbl table =
      make_vtable([](ICoreWebView2ProcessFailedEventArgs2Vtbl& v) {
        v.get_ProcessFailedKind = field<&FailedArgs::kind>;
        v.get_Reason = field<&FailedArgs::reason>;
        v.get_ExitCode = field<&FailedArgs::exit_code>;
        v.get_ProcessDescription = [](A*, LPWSTR* out) -> HRESULT { return out_string(std::string(), out); };
      });
  return table;
}

// An empty or unknown name gives the caller's fallback, so a command may leave the reason out;
// run_command passes CRASHED in both of its calls.
COREWEBVIEW2_PROCESS_FAILED_REASON failure_reason(const std::string& name,
                                                  COREWEBVIEW2_PROCESS_FAILED_REASON fallback) {
  if (name == "crashed") return COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED;
  if (name == "out-of-memory") return COREWEBVIEW2_PROCESS_FAILED_REASON_OUT_OF_MEMORY;
  if (name == "terminated") return COREWEBVIEW2_PROCESS_FAILED_REASON_TERMINATED;
  if (name == "launch-failed") return COREWEBVIEW2_PROCESS_FAILED_REASON_LAUNCH_FAILED;
  if (name == "unexpected") return COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED;
  return fallback;
}

// ---- keys ----------------------------------------------------------------------------------

struct KeyArgs : Object<KeyArgs, ICoreWebView2AcceleratorKeyPressedEventArgsVtbl> {
  static constexpr const IID* kIids[] = {&IID_ICoreWebView2AcceleratorKeyPressedEventArgs};
  static const ICoreWebView2AcceleratorKeyPressedEventArgsVtbl& vtable();
  // run_command leaves this at KEY_DOWN whatever modifiers the command names, so a key played with
  // alt is offered as a plain key-down too.
  COREWEBVIEW2_KEY_EVENT_KIND kind = COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN;
  UINT key = 0;
  bool handled = false;
};

const ICoreWebView2AcceleratorKeyPressedEventArgsVtbl& KeyArgs::vtable() {
  using A = ICoreWebView2AcceleratorKeyPressedEventArgs;
  static const ICoreWebView2AcceleratorKeyPressedEventArgsVtbl table =
      make_vtable([](ICoreWebView2AcceleratorKeyPressedEventArgsVtbl& v) {
        v.get_KeyEventKind = field<&KeyArgs::kind>;
        v.get_VirtualKey = field<&KeyArgs::key>;
        v.get_KeyEventLParam = [](A*, INT* out) -> HRESULT {
          if (out == nullptr) return E_POINTER;
          *out = 1;
          return S_OK;
        };
        v.get_Handled = field<&KeyArgs::handled>;
        v.put_Handled = [](A* This, BOOL handled) -> HRESULT {
          of(This)->handled = handled != FALSE;
          return S_OK;
        };
      });
  return table;
}

// Finds the controller that hosts a view by searching the list of controllers. Null means that
// none does; the key and user-zoom commands then end without an event.
Controller* controller_of(View* view) {
  for (Controller* controller : controllers())
    if (controller->view.get() == view) return controller;
  return nullptr;
}

}  // namespace

// ICoreWebView2::add_ProcessFailed.
void View::process_failed_event(COREWEBVIEW2_PROCESS_FAILED_KIND kind,
                                COREWEBVIEW2_PROCESS_FAILED_REASON reason, int exit_code) {
  // Shared by the kinds of process failure. It logs and raises the event but changes no state of
  // the view, so callers set flags such as renderer_gone before calling it.
  auto args = FailedArgs::make();
  args->kind = kind;
  args->reason = reason;
  args->exit_code = exit_code;
  log_event("ProcessFailed", {{"kind", static_cast<int>(kind)},
                              {"reason", static_cast<int>(reason)},
                              {"exit_code", exit_code},
                              {"uri", source},
                              {"handlers", process_failed.size()}});
  // Handlers receive the base interface, as the event declares it, and can query the args for the
  // second one to read the reason and the exit code.
  process_failed.raise(as<ICoreWebView2>(), args->as<ICoreWebView2ProcessFailedEventArgs>());
}

// Plays one command, chosen by its "do" field, which must be present and a string. Events that can
// be deferred share one shape: build the args, store a finishing closure in on_complete, raise the
// event, then run the closure at once unless a handler took a deferral. In that case the deferral
// runs it later, with whatever answer the args hold by then.
void View::run_command(const Json& command) {
  const std::string what = command["do"].get<std::string>();
  // Handlers may close the view or drop their references to it while an event is running; this
  // reference keeps it alive until the command ends, and the closures below take copies for later.
  Ref<View> keep(this);
  // process-failed is let through for a closed view because a browser exit concerns the whole
  // environment, whose other views may still be open. The other failure kinds test dead()
  // themselves further down.
  if (dead() && what != "process-failed") {
    log({{"error", "command: the web view is closed"}, {"command", command}});
    return;
  }

  if (what == "web-message") {
    // ICoreWebView2::add_WebMessageReceived: raised for the top-level document's
    // chrome.webview.postMessage only, and only while IsWebMessageEnabled is on; an iframe's
    // message goes to ICoreWebView2Frame::WebMessageReceived instead.
    const Json message = command.contains("json") ? command["json"] : Json();
    // An absent frame means the top-level document.
    const std::string frame = text_of(command, "frame", "top");
    if (frame != "top") {
      // The reason for not raising is logged, so that a test can tell a suppressed message from
      // one that was never played.
      log_event("WebMessageNotRaised",
                {{"reason", "a sub-frame's message is raised on ICoreWebView2Frame"}, {"json", message}});
      return;
    }
    if (!settings->web_message) {
      log_event("WebMessageNotRaised", {{"reason", "IsWebMessageEnabled is off"}, {"json", message}});
      return;
    }
    auto args = MessageArgs::make();
    args->source = text_of(command, "source", source);
    // Compact output, with non-ASCII characters left as they are. The replace handler substitutes
    // invalid UTF-8, where the default would throw.
    args->json = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    // The JSON form and the string form differ: a posted string hi has the JSON "hi" with its
    // quotes and the text hi without them, while the number 5 has the JSON 5 and no text.
    if (message.is_string()) args->text = message.get<std::string>();
    log_event("WebMessageReceived",
              {{"source", args->source}, {"json", message}, {"handlers", web_message_received.size()}});
    web_message_received.raise(as<ICoreWebView2>(), args->as<ICoreWebView2WebMessageReceivedEventArgs>());
    return;
  }

  if (what == "user-navigation") {
    // A link click (or a form's submission with "post"): the navigation is the user's.
    Navigation navigation;
    navigation.uri = text_of(command, "uri");
    navigation.user_initiated = true;
    // The presence of "post" selects the method, not its content: an empty string still sends a
    // POST, with an empty body.
    if (command.contains("post")) {
      navigation.method = "POST";
      navigation.body = text_of(command, "post");
      navigation.content_type = "application/x-www-form-urlencoded";
    }
    if (navigation.uri.empty()) {
      log({{"error", "command: user-navigation needs a uri"}});
      return;
    }
    start_navigation(std::move(navigation));
    return;
  }

  if (what == "new-window") {
    // ICoreWebView2::add_NewWindowRequested: unhandled and without a NewWindow, the runtime opens
    // a window of its own.
    auto args = NewWindowArgs::make();
    args->uri = text_of(command, "uri");
    // Runs once, either right after the event or on the deferral's completion. It reads handled
    // and new_window at that time, so answers set during a deferral count.
    auto finish = [keep, args] {
      Json entry = {{"uri", args->uri}, {"handled", args->handled}, {"new_window", bool(args->new_window)}};
      // A view given by the program wins over handled: it is navigated to the uri even if Handled
      // was left unset.
      if (args->new_window) {
        args->new_window->lpVtbl->Navigate(args->new_window.get(), wide(args->uri).c_str());
        entry["outcome"] = "navigated in the given view";
      } else {
        entry["outcome"] = args->handled ? "nothing opened" : "a window of the runtime would have opened";
      }
      log_event("NewWindowAnswered", entry);
    };
    args->on_complete = finish;
    log_event("NewWindowRequested", {{"uri", args->uri}, {"handlers", new_window_requested.size()}});
    new_window_requested.raise(as<ICoreWebView2>(), args->as<ICoreWebView2NewWindowRequestedEventArgs>());
    // The test is on deferred and not on on_complete, because a handler may take a deferral and
    // complete it before returning. on_complete is empty by then, and calling an empty
    // std::function throws.
    if (!args->deferred) std::exchange(args->on_complete, nullptr)();
    return;
  }

  if (what == "download") {
    // ICoreWebView2_4::add_DownloadStarting: the proposed path is in the user's Downloads folder;
    // the program may change it, cancel the download, or take it over (Handled).
    auto operation = Ref<Download>::adopt(new Download);
    operation->uri = text_of(command, "uri");
    const std::string name = text_of(command, "name", "download");
    const std::string outcome = text_of(command, "outcome", "completed");
    auto args = DownloadArgs::make();
    args->operation = operation;
    args->path = downloads_folder() + "\\" + name;
    operation->path = args->path;
    // Copied because the program may replace args->path; the answer's log entry shows both the
    // proposal and the final choice.
    const std::string proposed = args->path;
    // With "bytes" the command supplies the file's content and nothing is fetched; without it the
    // uri is requested over the network. An empty string is still given content and makes an empty
    // file.
    const std::optional<std::string> given =
        command.contains("bytes") ? std::optional(text_of(command, "bytes")) : std::nullopt;
    const std::string reason_name = text_of(command, "reason");
    auto finish = [keep, args, operation, proposed, outcome, given, reason_name] {
      View* view = keep.get();
      // Taken before anything is written, so the log tells whether the chosen path was already
      // occupied when the program answered.
      const bool existed = file_exists(args->path);
      log_event("DownloadAnswered", {{"uri", operation->uri},
                                     {"proposed", proposed},
                                     {"path", args->path},
                                     {"path_existed", existed},
                                     {"cancel", args->cancel},
                                     {"handled", args->handled}});
      // A download cancelled at the start ends here: no file, no entry in the view's downloads and
      // no StateChanged, as nothing was begun.
      if (args->cancel) return;
      operation->path = args->path;
      view->downloads.push_back(operation);
      // The second half of a download, run from a posted task once the content is known. It holds
      // the operation by reference count and needs neither the view nor the args. fetched is false
      // when the request got no usable answer.
      auto write = [operation, outcome, reason_name](const std::string& bytes, bool fetched) {
        if (operation->state != COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) return;  // cancelled meanwhile
        operation->total = static_cast<INT64>(bytes.size());
        // A fetch that failed is interrupted even if the command asked for "completed".
        if (outcome == "interrupted" || !fetched) {
          // Interrupted: the result path is left as it was (the runtime writes an intermediate
          // file and renames it only when the download completes).
          operation->received = static_cast<INT64>(bytes.size() / 2);
          // A reason named in the command wins. Without one, a failed fetch becomes SERVER_FAILED,
          // while an interruption the command asked for passes an empty name and becomes
          // NETWORK_FAILED.
          operation->reason =
              interrupt_reason(reason_name.empty() && !fetched ? "server-failed" : reason_name);
          operation->change(COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED);
          return;
        }
        // A path the program chose may not be writable; that ends the download as FILE_FAILED,
        // with received still at 0.
        if (!write_download(operation->path, bytes)) {
          operation->reason = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_FAILED;
          operation->change(COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED);
          return;
        }
        // Set before the state changes, so a handler that reads the byte count on completion finds
        // it equal to the total.
        operation->received = static_cast<INT64>(bytes.size());
        operation->change(COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED);
      };
      if (given) {
        // Posted even though the content is at hand, so that StateChanged comes after the
        // program's handler or deferral has returned and it has had time to subscribe. The bytes
        // are copied into the task because the closure that holds them is gone by then.
        post([write, bytes = *given] { write(bytes, true); });
        return;
      }
      // Everything the request needs from the view is copied here, before the worker starts, so
      // the worker does not touch the view, its settings or its cookies.
      FetchRequest request;
      request.uri = operation->uri;
      request.method = "GET";
      request.cookies = view->environment->cookies.header_for(operation->uri);
      request.user_agent = utf8(view->settings->user_agent);
      view->environment->workers.run([request, write] {
        FetchResult result = fetch(request);
        // The result goes back through post, so the file is written and the handlers are called
        // from a posted task and not on the worker.
        post([result = std::move(result), write] {
          // A status from 200 to 299 counts as fetched. A 404 with a body does not: the download
          // is interrupted and the error page is not saved as the file.
          write(result.body, result.answered && result.status >= 200 && result.status < 300);
        });
      });
    };
    args->on_complete = finish;
    log_event("DownloadStarting",
              {{"uri", operation->uri}, {"proposed", proposed}, {"handlers", download_starting.size()}});
    download_starting.raise(as<ICoreWebView2>(), args->as<ICoreWebView2DownloadStartingEventArgs>());
    // Without a deferral the answer is final when the handlers return. A deferral completed inside
    // the handler has already run this step, and deferred stays true so that it isn't run twice.
    if (!args->deferred) std::exchange(args->on_complete, nullptr)();
    return;
  }

  if (what == "process-failed") {
    const std::string kind = text_of(command, "kind", "render-exited");
    // A value that is missing or not an integer gives 0.
    const int exit_code = command.contains("exit_code") && command["exit_code"].is_number_integer()
                              ? command["exit_code"].get<int>()
                              : 0;
    const std::string reason = text_of(command, "reason");
    if (kind == "browser-exited") {
      // COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED: the environment and every web
      // view of it are gone; their objects answer ERROR_INVALID_STATE from now on.
      Ref<Environment> environment = this->environment;
      // The exit is reported once per environment: a second command, from this view or a sibling,
      // does nothing.
      if (environment->browser_exited) return;
      // Set before the events are raised, so calls the program makes from its handlers already
      // meet an exited browser.
      environment->browser_exited = true;
      const auto views = environment->views;
      // The views are copied into counted references first. Closing a view, or a handler that
      // closes a sibling, may change the environment's own collection or release a view that the
      // loop has yet to reach.
      std::vector<Ref<View>> alive(views.begin(), views.end());
      for (const Ref<View>& view : alive) {
        // The event comes before the close for each view in turn: with two views the order is
        // event A, close A, event B, close B.
        view->process_failed_event(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED,
                                   failure_reason(reason, COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED),
                                   exit_code);
        view->close_everything();
      }
      return;
    }
    // The remaining kinds concern this view alone, so a closed one has nothing to report.
    if (dead()) return;
    if (kind == "render-unresponsive") {
      // COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE: raised again every 5 s while
      // the page stays unresponsive (until "responsive" or a new document).
      if (unresponsive) return;
      unresponsive = true;
      // Remembered so that the reports stop with the document they were about: a new navigation
      // changes the view's id and the next turn sees the difference.
      const UINT64 document = last_navigation_id;
      // The function has to reschedule itself, so it keeps a weak pointer to itself; a strong one
      // would be a cycle and the function would never be freed.
      std::shared_ptr<std::function<void()>> repeat = std::make_shared<std::function<void()>>();
      *repeat = [keep, document, weak = std::weak_ptr(repeat)] {
        View* view = keep.get();
        // Tested on each turn, as the state may have changed during the wait. With reports at 0
        // and 5 s and "responsive" at 7 s, the turn due at 10 s ends here without an event and
        // schedules nothing more.
        if (view->dead() || !view->unresponsive || view->last_navigation_id != document) return;
        view->process_failed_event(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE,
                                   COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE, 0);
        // The running task holds a strong reference, so the lock succeeds here and the next task
        // takes over that ownership.
        if (auto again = weak.lock()) post_after(5000, [again] { (*again)(); });
      };
      // The chain holds itself through the posted tasks only; it ends with the condition.
      post([repeat] { (*repeat)(); });
      return;
    }
    // "render-exited" and any name not listed below keep this value.
    COREWEBVIEW2_PROCESS_FAILED_KIND failed = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
    if (kind == "frame-render-exited") failed = COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED;
    if (kind == "gpu-exited") failed = COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED;
    if (kind == "utility-exited") failed = COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED;
    // RENDER_PROCESS_EXITED: the page is gone (an error page shows) until the next navigation or
    // reload, which starts a new renderer.
    if (failed == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
      // Both flags change before the event, so a handler that reloads at once acts on the new
      // state. Clearing unresponsive also ends a running chain of reports. The frame, GPU and
      // utility kinds leave the page's flags as they are.
      renderer_gone = true;
      unresponsive = false;
    }
    process_failed_event(failed, failure_reason(reason, COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED),
                         exit_code);
    return;
  }

  if (what == "responsive") {
    // Just the flag is cleared; a pending repeat notices it on its next turn.
    unresponsive = false;
    log_event("Responsive");
    return;
  }

  if (what == "notification" || what == "close-notification") {
    if (what == "close-notification") {
      // The page called close(): CloseRequested on the notification of that tag (the newest).
      const std::string tag = text_of(command, "tag");
      auto& open = open_notifications();
      // Walks from the newest to the oldest and skips closed ones. With tag a open, then tag a
      // again but closed, the older one is chosen.
      for (auto it = open.rbegin(); it != open.rend(); ++it) {
        if ((*it)->tag != tag || (*it)->closed) continue;
        // A copy of the reference, because a handler may cause another notification to be added,
        // which can reallocate the list and invalidate the iterator.
        Ref<Notification> notification = *it;
        log_event("NotificationCloseRequested",
                  {{"tag", tag}, {"handlers", notification->close_requested.size()}});
        // This is a request, not the close itself: the notification stays open until the program
        // calls ReportClosed, and the same command would raise the event again.
        notification->close_requested.raise(notification->as<ICoreWebView2Notification>(), nullptr);
        return;
      }
      log({{"error", "command: no open notification with that tag"}, {"tag", tag}});
      return;
    }
    // ICoreWebView2_24::add_NotificationReceived: unhandled, the runtime shows it itself.
    auto notification = Ref<Notification>::adopt(new Notification);
    notification->title = text_of(command, "title");
    notification->body = text_of(command, "body");
    notification->tag = text_of(command, "tag");
    const Address address = parse_address(source);
    notification->origin =
        text_of(command, "origin", address.valid ? address.scheme + "://" + address.host : source);
    auto args = NotificationArgs::make();
    args->notification = notification;
    // Listed before the event is raised and whether or not the program handles it, so a later
    // close command can find it by its tag.
    open_notifications().push_back(notification);
    // Closed entries are dropped here, when a notification arrives, and not in ReportClosed. The
    // new one is not closed yet and stays.
    std::erase_if(open_notifications(), [](const Ref<Notification>& n) { return n->closed; });
    auto finish = [args] {
      log_event(
          "NotificationAnswered",
          {{"tag", args->notification->tag},
           {"handled", args->handled},
           {"outcome", args->handled ? "the program shows it" : "the runtime's own notification shows it"}});
    };
    args->on_complete = finish;
    log_event("NotificationReceived", {{"title", notification->title},
                                       {"body", notification->body},
                                       {"tag", notification->tag},
                                       {"origin", notification->origin},
                                       {"handlers", notification_received.size()}});
    notification_received.raise(as<ICoreWebView2>(), args->as<ICoreWebView2NotificationReceivedEventArgs>());
    if (!args->deferred) std::exchange(args->on_complete, nullptr)();
    return;
  }

  if (what == "permission") {
    // ICoreWebView2::add_PermissionRequested: the state the program set is read when the handler
    // returns or, with a deferral, when that completes; DEFAULT leaves it to the runtime's prompt.
    const std::string kind = text_of(command, "kind");
    auto args = PermissionArgs::make();
    args->uri = text_of(command, "uri", source);
    // An unlisted kind is still raised, as UNKNOWN_PERMISSION; the log keeps the command's own
    // word for it.
    args->kind = kind == "camera"          ? COREWEBVIEW2_PERMISSION_KIND_CAMERA
                 : kind == "microphone"    ? COREWEBVIEW2_PERMISSION_KIND_MICROPHONE
                 : kind == "notifications" ? COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS
                 : kind == "geolocation"   ? COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION
                 : kind == "clipboard"     ? COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ
                                           : COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
    // Taken before the event, so after_ms covers the handlers' own time and, with a deferral, the
    // wait until its completion.
    const ULONGLONG asked = GetTickCount64();
    auto finish = [args, kind, asked] {
      log_event("PermissionAnswered", {{"kind", kind},
                                       {"uri", args->uri},
                                       {"state", state_name(args->state)},
                                       {"deferred", args->deferred},
                                       {"after_ms", GetTickCount64() - asked}});
    };
    args->on_complete = finish;
    log_event("PermissionRequested",
              {{"kind", kind}, {"uri", args->uri}, {"handlers", permission_requested.size()}});
    permission_requested.raise(as<ICoreWebView2>(), args->as<ICoreWebView2PermissionRequestedEventArgs>());
    if (!args->deferred) std::exchange(args->on_complete, nullptr)();
    return;
  }

  if (what == "key") {
    // ICoreWebView2Controller::add_AcceleratorKeyPressed: a key the web view has the focus for,
    // offered to the program before the page; Ctrl, Shift and Alt are held in the thread's key
    // state while the event runs, as GetKeyState reads it.
    Controller* controller = controller_of(this);
    if (controller == nullptr) return;
    auto args = KeyArgs::make();
    // value() falls back for a missing key but throws when the key holds an incompatible type,
    // unlike text_of, so "vk" must be a number and the modifiers true or false.
    args->key = command.value("vk", 0u);
    BYTE saved[256], held[256];
    GetKeyboardState(saved);
    // Starting from the real state leaves the other keys as they are; just the three modifiers are
    // overwritten below.
    std::memcpy(held, saved, sizeof held);
    // 0x80 is the bit that marks a key as down. A modifier the command leaves out is cleared, so a
    // Ctrl that is physically held during a test does not leak into the event.
    held[VK_CONTROL] = command.value("ctrl", false) ? 0x80 : 0;
    held[VK_SHIFT] = command.value("shift", false) ? 0x80 : 0;
    held[VK_MENU] = command.value("alt", false) ? 0x80 : 0;
    SetKeyboardState(held);
    // Keeps the controller alive through the event, since the handler may close or release it.
    Ref<Controller> owner(controller);
    owner->accelerator_key_pressed.raise(owner->as<ICoreWebView2Controller>(),
                                         args->as<ICoreWebView2AcceleratorKeyPressedEventArgs>());
    // Restored as soon as the handlers have returned; otherwise later GetKeyState calls on this
    // thread would still read the played modifiers as held.
    SetKeyboardState(saved);
    // Logged after the event, because the outcome depends on what the handlers set in handled.
    log_event("AcceleratorKeyPressed",
              {{"vk", args->key},
               {"ctrl", command.value("ctrl", false)},
               {"handled", args->handled},
               {"outcome", args->handled ? "the program took it" : "the page gets it"}});
    return;
  }

  if (what == "user-zoom") {
    // The user's own zoom (Ctrl and the wheel): ZoomFactorChanged reports it.
    Controller* controller = controller_of(this);
    if (controller == nullptr) return;
    Ref<Controller> owner(controller);
    // Limited to 0.25 through 5.0: a factor of 10 becomes 5.0, 0.1 becomes 0.25, and a command
    // without one goes back to 1.0. The value is stored before the event, whose args are null, so
    // that handlers can read it from the controller.
    owner->zoom = std::clamp(command.value("factor", 1.0), 0.25, 5.0);
    log_event("ZoomFactorChanged", {{"zoom", owner->zoom}, {"by", "user"}});
    owner->zoom_factor_changed.raise(owner->as<ICoreWebView2Controller>(), nullptr);
    return;
  }

  // Reached by unknown names alone, since each branch above returns; the whole command is logged
  // so that a misspelled one can be recognised.
  log({{"error", "command: unknown"}, {"command", command}});
}

}  // namespace standin
