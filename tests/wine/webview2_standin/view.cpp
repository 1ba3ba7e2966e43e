// The controller, the view and its settings, the document-creation scripts and the profile.
#include <algorithm>
#include <cmath>

#include "model.h"

namespace standin {
namespace {

// The four numbers are edges, not a size: a rectangle at (10, 20) that is 100 wide and 50 high is
// logged with right 110 and bottom 70.
Json rect_json(const RECT& rect) {
  return {{"left", rect.left}, {"top", rect.top}, {"right", rect.right}, {"bottom", rect.bottom}};
}

// ICoreWebView2Profile2::ClearBrowsingDataAll: everything the profile keeps goes; here that is the
// cookie store (the stand-in keeps no cache, history or site data).
struct Profile : Object<Profile, ICoreWebView2Profile2Vtbl> {
  static constexpr const IID* kIids[] = {&IID_ICoreWebView2Profile, &IID_ICoreWebView2Profile2};
  static const ICoreWebView2Profile2Vtbl& vtable();
  // Set by the view's get_Profile right after make(). The path and the clearing of data both reach
  // the environment through it, so a profile must not be handed out before it is set.
  Ref<View> view;
};

const ICoreWebView2Profile2Vtbl& Profile::vtable() {
  // Built once, on the first call, and shared by every profile. The lambdas capture nothing, as a
  // vtable slot is a plain function pointer, so all state has to come through This.
  static const ICoreWebView2Profile2Vtbl table = make_vtable([](ICoreWebView2Profile2Vtbl& v) {
    v.get_ProfileName = [](ICoreWebView2Profile2*, LPWSTR* out) -> HRESULT {
      return out_string(std::wstring(L"Default"), out);
    };
    v.get_IsInPrivateModeEnabled = [](ICoreWebView2Profile2*, BOOL* out) -> HRESULT {
      if (out == nullptr) return E_POINTER;
      *out = FALSE;
      return S_OK;
    };
    v.get_ProfilePath = [](ICoreWebView2Profile2* This, LPWSTR* out) -> HRESULT {
      return out_string(of(This)->view->environment->user_data_folder + "\\EBWebView\\Default", out);
    };
    v.ClearBrowsingDataAll = [](ICoreWebView2Profile2* This,
                                ICoreWebView2ClearBrowsingDataCompletedHandler* handler) -> HRESULT {
      // A counted copy for the posted task: the program may release the profile, and with it the
      // profile's own reference, before the task runs.
      Ref<View> view = of(This)->view;
      log_call("ClearBrowsingDataAll");
      // Only the end of the browser stops this call; the view's own dead() is not asked.
      if (view->environment->browser_exited) return kInvalidState;
      Ref<ICoreWebView2ClearBrowsingDataCompletedHandler> done(handler);
      // S_OK from the call means no more than that the work is queued. The cookies are still there
      // until the loop runs this task, and a caller that needs them gone has to wait for the
      // handler.
      post([view, done] {
        view->environment->cookies.clear();
        // Saved after the clear and before the handler is told, so a handler that looks at the
        // stored cookies finds the emptied state.
        view->environment->save_cookies();
        log_event("BrowsingDataCleared");
        if (done) done->lpVtbl->Invoke(done.get(), S_OK);
      });
      return S_OK;
    };
  });
  return table;
}

// Fills the get_ and put_ slots of one BOOL setting. The getter answers without asking whether the
// view is dead, while the setter refuses then and leaves the member alone. Values are normalised:
// putting 5 stores true and reads back as TRUE, which is 1. Each assignment brings its own
// semicolon, so uses of the macro take none.
#define STANDIN_FLAG(Name, member)                                \
  v.get_##Name = [](auto* This, BOOL* out) -> HRESULT {           \
    if (out == nullptr) return E_POINTER;                         \
    *out = of(This)->member ? TRUE : FALSE;                       \
    return S_OK;                                                  \
  };                                                              \
  v.put_##Name = [](auto* This, BOOL value) -> HRESULT {          \
    if (of(This)->view->dead()) return kInvalidState;             \
    of(This)->member = value != FALSE;                            \
    log_call("Settings.put_" #Name, {{"value", value != FALSE}}); \
    return S_OK;                                                  \
  };

}  // namespace

// ICoreWebView2Settings (and 2, 9): what the program sets is kept and logged; nothing of it changes
// what the stand-in does, as it runs no page.
const ICoreWebView2Settings9Vtbl& Settings::vtable() {
  static const ICoreWebView2Settings9Vtbl table = make_vtable([](ICoreWebView2Settings9Vtbl& v) {
    STANDIN_FLAG(IsScriptEnabled, scripts)
    STANDIN_FLAG(IsWebMessageEnabled, web_message)
    STANDIN_FLAG(AreDefaultScriptDialogsEnabled, default_script_dialogs)
    STANDIN_FLAG(IsStatusBarEnabled, status_bar)
    STANDIN_FLAG(AreDevToolsEnabled, dev_tools)
    STANDIN_FLAG(AreDefaultContextMenusEnabled, context_menus)
    STANDIN_FLAG(AreHostObjectsAllowed, host_objects)
    STANDIN_FLAG(IsZoomControlEnabled, zoom)
    STANDIN_FLAG(IsNonClientRegionSupportEnabled, non_client_region)
    v.get_UserAgent = [](ICoreWebView2Settings9* This, LPWSTR* out) -> HRESULT {
      return out_string(of(This)->user_agent, out);
    };
    // Unlike the flags, this setter has an input it refuses: null gives E_INVALIDARG and the
    // stored agent stays as it was.
    v.put_UserAgent = [](ICoreWebView2Settings9* This, LPCWSTR value) -> HRESULT {
      if (of(This)->view->dead()) return kInvalidState;
      if (value == nullptr) return E_INVALIDARG;
      of(This)->user_agent = value;
      log_call("Settings.put_UserAgent", {{"value", utf8(value)}});
      return S_OK;
    };
  });
  return table;
}

// ---- the controller ------------------------------------------------------------------------

std::vector<Controller*>& controllers() {
  static std::vector<Controller*> list;
  return list;
}

Ref<Controller> make_controller(Environment* environment, HWND parent) {
  auto controller = Controller::make();
  controller->environment = Ref<Environment>(environment);
  controller->parent = parent;
  // adopt takes over the reference the new view is born with; wrapping the pointer in the ordinary
  // way would count it a second time and the view would never be freed.
  controller->view = Ref<View>::adopt(new View(environment));
  // A plain pointer on purpose of the count: a counted entry here would keep it above zero, and
  // Release would never reach the branch that removes the entry.
  controllers().push_back(controller.get());
  return controller;
}

const ICoreWebView2Controller2Vtbl& Controller::vtable() {
  using C = ICoreWebView2Controller2;
  static const ICoreWebView2Controller2Vtbl table = make_vtable([](ICoreWebView2Controller2Vtbl& v) {
    // The controller has its own Release because the last one must also take the object off the
    // list. fetch_sub gives the value before the subtraction, so with one reference left it
    // returns 1 and left becomes 0.
    v.Release = [](C* This) -> ULONG {
      Controller* self = of(This);
      const ULONG left = self->references.fetch_sub(1) - 1;
      if (left == 0) {
        // Has to come before the delete, or controllers() would for a moment hold a pointer to
        // freed memory.
        std::erase(controllers(), self);
        delete self;
      }
      // left is a local copy, so returning it does not touch the object that may just have been
      // deleted.
      return left;
    };
    // The getters ask dead() before they look at out, so a closed controller answers kInvalidState
    // even to a null pointer.
    v.get_IsVisible = [](C* This, BOOL* out) -> HRESULT {
      if (of(This)->dead()) return kInvalidState;
      if (out == nullptr) return E_POINTER;
      *out = of(This)->visible;
      return S_OK;
    };
    v.put_IsVisible = [](C* This, BOOL value) -> HRESULT {
      if (of(This)->dead()) return kInvalidState;
      of(This)->visible = value != FALSE;
      log_call("put_IsVisible", {{"visible", value != FALSE}});
      return S_OK;
    };
    v.get_Bounds = [](C* This, RECT* out) -> HRESULT {
      if (of(This)->dead()) return kInvalidState;
      if (out == nullptr) return E_POINTER;
      *out = of(This)->bounds;
      return S_OK;
    };
    // The rectangle is stored and logged, and get_Bounds gives it back unchanged; no window is
    // moved or resized.
    v.put_Bounds = [](C* This, RECT bounds) -> HRESULT {
      if (of(This)->dead()) return kInvalidState;
      of(This)->bounds = bounds;
      log_call("put_Bounds", {{"bounds", rect_json(bounds)}});
      return S_OK;
    };
    v.get_ZoomFactor = [](C* This, double* out) -> HRESULT {
      if (of(This)->dead()) return kInvalidState;
      if (out == nullptr) return E_POINTER;
      *out = of(This)->zoom;
      return S_OK;
    };
    // ICoreWebView2Controller::put_ZoomFactor and add_ZoomFactorChanged: a value in the supported
    // range takes effect at once and raises no ZoomFactorChanged; one outside it is normalised to
    // the range, which the event reports (later, from the loop).
    v.put_ZoomFactor = [](C* This, double factor) -> HRESULT {
      Controller* self = of(This);
      if (self->dead()) return kInvalidState;
      // Written as !(factor > 0) so that NaN is refused too, since each comparison with NaN is
      // false. This must precede the clamp, which would pass NaN through. Zero is an error, while
      // 0.1 is accepted and raised to 0.25.
      if (!(factor > 0) || !std::isfinite(factor)) return E_INVALIDARG;
      const double normalised = std::clamp(factor, 0.25, 5.0);
      log_call("put_ZoomFactor", {{"zoom", factor}, {"applied", normalised}});
      // Compared before the store below, which would otherwise make the two values equal every
      // time.
      const bool changed = normalised != self->zoom;
      self->zoom = normalised;
      // The event needs both a new zoom and a factor that was out of range. From zoom 1, putting 8
      // applies 5 and raises it; putting 8 again changes nothing and stays silent; putting 2
      // applies 2 exactly and is silent as well.
      if (changed && normalised != factor) {
        Ref<Controller> controller(self);
        post([controller] {
          // Reads the zoom when the task runs, not when it was posted: after 8 and then 2 in one
          // turn of the loop, the single event reports 2.
          log_event("ZoomFactorChanged", {{"zoom", controller->zoom}});
          controller->zoom_factor_changed.raise(controller->as<ICoreWebView2Controller>(), nullptr);
        });
      }
      return S_OK;
    };
    v.SetBoundsAndZoomFactor = [](C* This, RECT bounds, double factor) -> HRESULT {
      if (of(This)->dead()) return kInvalidState;
      of(This)->bounds = bounds;
      // Goes through the same slot as a direct call, so the range check, the clamping, the log
      // entry and the event are those of put_ZoomFactor, and its result is the answer.
      return of(This)->lpVtbl->put_ZoomFactor(This, factor);
    };
    v.add_ZoomFactorChanged = [](C* This, ICoreWebView2ZoomFactorChangedEventHandler* handler,
                                 EventRegistrationToken* token) -> HRESULT {
      if (of(This)->dead()) return kInvalidState;
      log_call("add_ZoomFactorChanged");
      return of(This)->zoom_factor_changed.add(handler, token);
    };
    // Removal does not ask dead(), here or for the other events, so a program may still hand back
    // its tokens after Close; the answer is whatever the event's own remove gives.
    v.remove_ZoomFactorChanged = [](C* This, EventRegistrationToken token) -> HRESULT {
      log_call("remove_ZoomFactorChanged");
      return of(This)->zoom_factor_changed.remove(token);
    };
    v.add_AcceleratorKeyPressed = [](C* This, ICoreWebView2AcceleratorKeyPressedEventHandler* handler,
                                     EventRegistrationToken* token) -> HRESULT {
      if (of(This)->dead()) return kInvalidState;
      log_call("add_AcceleratorKeyPressed");
      return of(This)->accelerator_key_pressed.add(handler, token);
    };
    v.remove_AcceleratorKeyPressed = [](C* This, EventRegistrationToken token) -> HRESULT {
      log_call("remove_AcceleratorKeyPressed");
      return of(This)->accelerator_key_pressed.remove(token);
    };
    // The focus events are added and removed without a log entry, unlike the zoom and accelerator
    // events above.
    v.add_GotFocus = [](C* This, ICoreWebView2FocusChangedEventHandler* handler,
                        EventRegistrationToken* token) -> HRESULT {
      if (of(This)->dead()) return kInvalidState;
      return of(This)->got_focus.add(handler, token);
    };
    v.remove_GotFocus = [](C* This, EventRegistrationToken token) -> HRESULT {
      return of(This)->got_focus.remove(token);
    };
    v.add_LostFocus = [](C* This, ICoreWebView2FocusChangedEventHandler* handler,
                         EventRegistrationToken* token) -> HRESULT {
      if (of(This)->dead()) return kInvalidState;
      return of(This)->lost_focus.add(handler, token);
    };
    v.remove_LostFocus = [](C* This, EventRegistrationToken token) -> HRESULT {
      return of(This)->lost_focus.remove(token);
    };
    v.add_MoveFocusRequested = [](C* This, ICoreWebView2MoveFocusRequestedEventHandler* handler,
                                  EventRegistrationToken* token) -> HRESULT {
      if (of(This)->dead()) return kInvalidState;
      return of(This)->move_focus_requested.add(handler, token);
    };
    v.remove_MoveFocusRequested = [](C* This, EventRegistrationToken token) -> HRESULT {
      return of(This)->move_focus_requested.remove(token);
    };
    // ICoreWebView2Controller::MoveFocus: the web view takes the focus (GotFocus, later).
    v.MoveFocus = [](C* This, COREWEBVIEW2_MOVE_FOCUS_REASON reason) -> HRESULT {
      Controller* self = of(This);
      if (self->dead()) return kInvalidState;
      log_call("MoveFocus", {{"reason", static_cast<int>(reason)}});
      // Keeps the controller alive until the task has run, even if the program drops its last
      // reference straight after the call.
      Ref<Controller> controller(self);
      post([controller] {
        // Asked again because Close can come between the post and this task; a controller closed
        // in the meantime raises no GotFocus.
        if (!controller->dead())
          controller->got_focus.raise(controller->as<ICoreWebView2Controller>(), nullptr);
      });
      return S_OK;
    };
    v.get_ParentWindow = [](C* This, HWND* out) -> HRESULT {
      if (of(This)->dead()) return kInvalidState;
      if (out == nullptr) return E_POINTER;
      *out = of(This)->parent;
      return S_OK;
    };
    v.put_ParentWindow = [](C* This, HWND parent) -> HRESULT {
      if (of(This)->dead()) return kInvalidState;
      of(This)->parent = parent;
      // The handle is logged as an integer, as JSON has no form for a pointer.
      log_call("put_ParentWindow", {{"parent", reinterpret_cast<uintptr_t>(parent)}});
      return S_OK;
    };
    v.NotifyParentWindowPositionChanged = [](C* This) -> HRESULT {
      if (of(This)->dead()) return kInvalidState;
      log_call("NotifyParentWindowPositionChanged");
      return S_OK;
    };
    // ICoreWebView2Controller::Close: the view and its events end; every later call of the
    // controller or the view answers HRESULT_FROM_WIN32(ERROR_INVALID_STATE).
    v.Close = [](C* This) -> HRESULT {
      Controller* self = of(This);
      // Logged before the check below, so a repeated Close shows in the log although it does
      // nothing more and still answers S_OK.
      log_call("Close");
      if (self->closed) return S_OK;
      // Set before anything is cleared: letting go of handlers can run the program's own code, and
      // a call that comes back from there should already find the controller closed.
      self->closed = true;
      self->view->close_everything();
      // Dropping the handlers also breaks reference cycles, such as a handler that holds an object
      // which in turn holds this controller.
      self->zoom_factor_changed.clear();
      self->accelerator_key_pressed.clear();
      self->got_focus.clear();
      self->lost_focus.clear();
      self->move_focus_requested.clear();
      return S_OK;
    };
    // Hands out the one view made in make_controller, so repeated calls lead to the same object.
    v.get_CoreWebView2 = [](C* This, ICoreWebView2** out) -> HRESULT {
      if (of(This)->dead()) return kInvalidState;
      return of(This)->view.give(out);
    };
    v.get_DefaultBackgroundColor = [](C* This, COREWEBVIEW2_COLOR* out) -> HRESULT {
      if (of(This)->dead()) return kInvalidState;
      if (out == nullptr) return E_POINTER;
      *out = of(This)->background;
      return S_OK;
    };
    // ICoreWebView2Controller2::put_DefaultBackgroundColor: only opaque or fully transparent
    // colours; anything between is E_INVALIDARG.
    v.put_DefaultBackgroundColor = [](C* This, COREWEBVIEW2_COLOR colour) -> HRESULT {
      if (of(This)->dead()) return kInvalidState;
      // Logged before the alpha is checked, so a refused colour can be seen in the log. Alpha 128
      // is logged and refused and the old background stays; 0 and 255 are stored.
      log_call("put_DefaultBackgroundColor",
               {{"a", colour.A}, {"r", colour.R}, {"g", colour.G}, {"b", colour.B}});
      if (colour.A != 0 && colour.A != 255) return E_INVALIDARG;
      of(This)->background = colour;
      return S_OK;
    };
  });
  return table;
}

// ---- the view ------------------------------------------------------------------------------

View::View(Environment* owner) : environment(owner) {
  settings = Settings::make();
  // The settings' setters follow this link to ask whether the view is dead, so it must be in place
  // before the settings reach the program.
  settings->view = this;
  cookie_manager = make_cookie_manager(this);
  // Paired with the erase in the destructor; the list does not keep the view alive.
  environment->views.push_back(this);
}

// The environment member is destroyed only after this body has run, so its list can still be
// reached here.
View::~View() { std::erase(environment->views, this); }

// The view's half of Controller::Close. Each event's handler list is emptied, so a task posted
// earlier finds nobody to call. An event added to the view needs its clear() here as well, or its
// handlers stay referenced after the close.
void View::close_everything() {
  closed = true;
  current.reset();
  navigation_starting.clear();
  frame_navigation_starting.clear();
  content_loading.clear();
  source_changed.clear();
  navigation_completed.clear();
  frame_navigation_completed.clear();
  new_window_requested.clear();
  permission_requested.clear();
  web_message_received.clear();
  web_resource_requested.clear();
  process_failed.clear();
  download_starting.clear();
  notification_received.clear();
  document_title_changed.clear();
  history_changed.clear();
  dom_content_loaded.clear();
}

// The whole text has to match, case included, and '?' has no special meaning. For "*ab" against
// "aab": the star first takes nothing, 'a' matches, then 'b' fails against the second 'a'; the
// star takes one character, "ab" matches the rest, and the result is true.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Iterative glob with one backtrack point: '*' is any run, everything else literal.
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // A later star replaces the earlier one as the point to go back to. That is enough: what
      // stands before it has matched with the shortest runs possible, and lengthening those could
      // not help the rest.
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Back to just after the star, which now takes one more character of the text. resume only
      // grows, so the loop ends.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, so what is left of the pattern may only be stars, which match nothing:
  // "ab*" fits "ab", but "abc" does not.
  return p == pattern.size();
}

// With no filters the answer is false. A filter for another context, such as images, is kept in
// the list but never matches here, since the address asked about is a document's. A filter "app:*"
// for all contexts matches "app:index".
bool View::matches_filter(const std::string& uri) const {
  return std::any_of(filters.begin(), filters.end(), [&](const Filter& filter) {
    return (filter.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL ||
            filter.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT) &&
           wildcard_match(filter.pattern, uri);
  });
}

// Fills the add_ and remove_ slots of one event. Adding is refused on a dead view before it is
// logged; removing is always logged and passed on. Handler must be the very type the slot is
// declared with, or the assignment does not compile.
#define STANDIN_VIEW_EVENT(Name, member, Handler)                                                         \
  v.add_##Name = [](ICoreWebView2_24* This, Handler* handler, EventRegistrationToken* token) -> HRESULT { \
    if (of(This)->dead()) return kInvalidState;                                                           \
    log_call("add_" #Name);                                                                               \
    return of(This)->member.add(handler, token);                                                          \
  };                                                                                                      \
  v.remove_##Name = [](ICoreWebView2_24* This, EventRegistrationToken token) -> HRESULT {                 \
    log_call("remove_" #Name);                                                                            \
    return of(This)->member.remove(token);                                                                \
  };

const ICoreWebView2_24Vtbl& View::vtable() {
  using V = ICoreWebView2_24;
  static const ICoreWebView2_24Vtbl table = make_vtable([](ICoreWebView2_24Vtbl& v) {
    STANDIN_VIEW_EVENT(NavigationStarting, navigation_starting, ICoreWebView2NavigationStartingEventHandler)
    STANDIN_VIEW_EVENT(FrameNavigationStarting, frame_navigation_starting,
                       ICoreWebView2NavigationStartingEventHandler)
    STANDIN_VIEW_EVENT(ContentLoading, content_loading, ICoreWebView2ContentLoadingEventHandler)
    STANDIN_VIEW_EVENT(SourceChanged, source_changed, ICoreWebView2SourceChangedEventHandler)
    STANDIN_VIEW_EVENT(HistoryChanged, history_changed, ICoreWebView2HistoryChangedEventHandler)
    STANDIN_VIEW_EVENT(NavigationCompleted, navigation_completed,
                       ICoreWebView2NavigationCompletedEventHandler)
    STANDIN_VIEW_EVENT(FrameNavigationCompleted, frame_navigation_completed,
                       ICoreWebView2NavigationCompletedEventHandler)
    STANDIN_VIEW_EVENT(PermissionRequested, permission_requested,
                       ICoreWebView2PermissionRequestedEventHandler)
    STANDIN_VIEW_EVENT(ProcessFailed, process_failed, ICoreWebView2ProcessFailedEventHandler)
    STANDIN_VIEW_EVENT(WebMessageReceived, web_message_received, ICoreWebView2WebMessageReceivedEventHandler)
    STANDIN_VIEW_EVENT(NewWindowRequested, new_window_requested, ICoreWebView2NewWindowRequestedEventHandler)
    STANDIN_VIEW_EVENT(DocumentTitleChanged, document_title_changed,
                       ICoreWebView2DocumentTitleChangedEventHandler)
    STANDIN_VIEW_EVENT(WebResourceRequested, web_resource_requested,
                       ICoreWebView2WebResourceRequestedEventHandler)
    STANDIN_VIEW_EVENT(DOMContentLoaded, dom_content_loaded, ICoreWebView2DOMContentLoadedEventHandler)
    STANDIN_VIEW_EVENT(DownloadStarting, download_starting, ICoreWebView2DownloadStartingEventHandler)
    STANDIN_VIEW_EVENT(NotificationReceived, notification_received,
                       ICoreWebView2NotificationReceivedEventHandler)

    v.get_Settings = [](V* This, ICoreWebView2Settings** out) -> HRESULT {
      if (of(This)->dead()) return kInvalidState;
      return of(This)->settings.give(out);
    };
    v.get_Source = [](V* This, LPWSTR* out) -> HRESULT {
      if (of(This)->dead()) return kInvalidState;
      return out_string(of(This)->source, out);
    };
    // No page is run that could set a title, so the answer is the same text as get_Source.
    v.get_DocumentTitle = [](V* This, LPWSTR* out) -> HRESULT {
      if (of(This)->dead()) return kInvalidState;
      return out_string(of(This)->source, out);
    };
    v.get_CanGoBack = [](V* This, BOOL* out) -> HRESULT {
      if (of(This)->dead()) return kInvalidState;
      if (out == nullptr) return E_POINTER;
      *out = FALSE;
      return S_OK;
    };
    // Copies the function pointer, so this line has to stay below the assignment of get_CanGoBack.
    v.get_CanGoForward = v.get_CanGoBack;
    // There is no separate browser process, so the id is the calling program's own: code that
    // waits for or ends the process with this id would be acting on itself.
    v.get_BrowserProcessId = [](V* This, UINT32* out) -> HRESULT {
      if (of(This)->dead()) return kInvalidState;
      if (out == nullptr) return E_POINTER;
      *out = GetCurrentProcessId();
      return S_OK;
    };
    // ICoreWebView2::Navigate: the navigation's events come later, from the loop.
    v.Navigate = [](V* This, LPCWSTR uri) -> HRESULT {
      View* self = of(This);
      // Logged ahead of all checks, so calls that are refused appear in the log too.
      log_call("Navigate", {{"uri", utf8(uri)}});
      if (self->dead()) return kInvalidState;
      if (uri == nullptr) return E_INVALIDARG;
      const std::string address = utf8(uri);
      // An address without a scheme is refused by the call (E_INVALIDARG), as the runtime does.
      const size_t colon = address.find(':');
      // "about:blank" has its colon at 5 and passes; "index" has none and ":x" has nothing before
      // it, so both are refused.
      if (colon == std::string::npos || colon == 0) return E_INVALIDARG;
      Navigation navigation;
      navigation.uri = address;
      return self->start_navigation(std::move(navigation));
    };
    // ICoreWebView2::Reload: the current document's navigation once more.
    v.Reload = [](V* This) -> HRESULT {
      View* self = of(This);
      log_call("Reload", {{"uri", self->source}});
      if (self->dead()) return kInvalidState;
      Navigation navigation;
      // Starts from a copy of the last committed navigation so that its remaining fields carry
      // over; the lines below replace those that must differ for a reload. If nothing has been
      // committed, the defaults are used.
      if (self->last_committed) navigation = *self->last_committed;
      navigation.uri = self->source;
      navigation.is_reload = true;
      navigation.user_initiated = false;
      navigation.redirects = 0;
      return self->start_navigation(std::move(navigation));
    };
    v.Stop = [](V* This) -> HRESULT {
      log_call("Stop");
      if (of(This)->dead()) return kInvalidState;
      return S_OK;
    };
    // ICoreWebView2::AddScriptToExecuteOnDocumentCreated: the id comes through the handler later;
    // only documents created after that run the script.
    v.AddScriptToExecuteOnDocumentCreated =
        [](V* This, LPCWSTR script,
           ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) -> HRESULT {
      View* self = of(This);
      if (self->dead()) return kInvalidState;
      if (script == nullptr) return E_INVALIDARG;
      // The counter only goes up, so the id of a removed script is not given out again.
      const std::string id = std::to_string(++self->next_script_id);
      const std::string source = utf8(script);
      // Listed at once but not ready; the posted task below turns it on, which is what separates
      // documents created before the handler was told from those after.
      self->scripts.push_back({id, source, false});
      log_call("AddScriptToExecuteOnDocumentCreated",
               {{"id", id}, {"script", source.substr(0, 200)}, {"length", source.size()}});
      Ref<View> view(self);
      Ref<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> done(handler);
      post([view, done, id] {
        // Looked up by id, because the list may have grown or shrunk since the post. If the script
        // was removed meanwhile, nothing is marked, yet the handler is still told its id. Marking
        // comes before Invoke, so a navigation begun inside the handler finds the script ready.
        for (DocumentScript& added : view->scripts)
          if (added.id == id) added.ready = true;
        log_event("ScriptAdded", {{"id", id}});
        // The wide string is a temporary that lasts until Invoke returns; a handler that wants the
        // id later has to copy it.
        if (done) done->lpVtbl->Invoke(done.get(), S_OK, wide(id).c_str());
      });
      return S_OK;
    };
    v.RemoveScriptToExecuteOnDocumentCreated = [](V* This, LPCWSTR id) -> HRESULT {
      View* self = of(This);
      log_call("RemoveScriptToExecuteOnDocumentCreated", {{"id", utf8(id)}});
      if (self->dead()) return kInvalidState;
      const std::string key = utf8(id);
      // An unknown id removes nothing and still gives S_OK, unlike the removal of a request filter
      // below.
      std::erase_if(self->scripts, [&](const DocumentScript& script) { return script.id == key; });
      return S_OK;
    };
    // ICoreWebView2::ExecuteScript: recorded, not run (there is no script engine); the handler
    // hears "null", the JSON of undefined, later.
    v.ExecuteScript = [](V* This, LPCWSTR script,
                         ICoreWebView2ExecuteScriptCompletedHandler* handler) -> HRESULT {
      View* self = of(This);
      if (self->dead()) return kInvalidState;
      if (script == nullptr) return E_INVALIDARG;
      const std::string source = utf8(script);
      // One count for the whole process, shared by all views, so the ids in the log are distinct
      // across them.
      static int executed = 0;
      log_call("ExecuteScript", {{"id", ++executed},
                                 {"script", source.substr(0, 200)},
                                 {"length", source.size()},
                                 {"document", self->source}});
      Ref<ICoreWebView2ExecuteScriptCompletedHandler> done(handler);
      // Captures only the handler and not the view, and does not ask dead(), so the answer still
      // arrives if the view is closed before the loop gets here.
      post([done] {
        if (done) done->lpVtbl->Invoke(done.get(), S_OK, L"null");
      });
      return S_OK;
    };
    // The log entry is the whole effect, and the text is not checked to be JSON. On a dead view
    // the call is refused before it is logged.
    v.PostWebMessageAsJson = [](V* This, LPCWSTR json) -> HRESULT {
      if (of(This)->dead()) return kInvalidState;
      log_call("PostWebMessageAsJson", {{"json", utf8(json)}});
      return S_OK;
    };
    v.PostWebMessageAsString = [](V* This, LPCWSTR text) -> HRESULT {
      if (of(This)->dead()) return kInvalidState;
      log_call("PostWebMessageAsString", {{"text", utf8(text)}});
      return S_OK;
    };
    // ICoreWebView2::AddWebResourceRequestedFilter.
    v.AddWebResourceRequestedFilter = [](V* This, LPCWSTR uri,
                                         COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) -> HRESULT {
      View* self = of(This);
      log_call("AddWebResourceRequestedFilter", {{"uri", utf8(uri)}, {"context", static_cast<int>(context)}});
      if (self->dead()) return kInvalidState;
      if (uri == nullptr) return E_INVALIDARG;
      // No check for duplicates: the same pair added twice makes two entries.
      self->filters.push_back({utf8(uri), context});
      return S_OK;
    };
    v.RemoveWebResourceRequestedFilter = [](V* This, LPCWSTR uri,
                                            COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) -> HRESULT {
      View* self = of(This);
      log_call("RemoveWebResourceRequestedFilter",
               {{"uri", utf8(uri)}, {"context", static_cast<int>(context)}});
      if (self->dead()) return kInvalidState;
      const std::string pattern = utf8(uri);
      const size_t before = self->filters.size();
      // Patterns are compared here as plain text, not as wildcards, and the context must be equal
      // too. All equal entries go at once, so after adding a pair twice, one removal takes both
      // and a second one answers E_INVALIDARG.
      std::erase_if(self->filters, [&](const Filter& filter) {
        return filter.pattern == pattern && filter.context == context;
      });
      // Removing a filter that was never added is an error (E_INVALIDARG).
      return self->filters.size() == before ? E_INVALIDARG : S_OK;
    };
    v.get_CookieManager = [](V* This, ICoreWebView2CookieManager** out) -> HRESULT {
      if (of(This)->dead()) return kInvalidState;
      log_call("get_CookieManager");
      return of(This)->cookie_manager.give(out);
    };
    v.get_Environment = [](V* This, ICoreWebView2Environment** out) -> HRESULT {
      if (of(This)->dead()) return kInvalidState;
      return of(This)->environment.give(out);
    };
    v.get_MemoryUsageTargetLevel = [](V* This, COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL* out) -> HRESULT {
      if (of(This)->dead()) return kInvalidState;
      if (out == nullptr) return E_POINTER;
      *out = of(This)->memory_target;
      return S_OK;
    };
    // The level is kept for the getter and changes nothing else. Any value other than LOW is
    // logged as "normal".
    v.put_MemoryUsageTargetLevel = [](V* This, COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL level) -> HRESULT {
      if (of(This)->dead()) return kInvalidState;
      log_call("put_MemoryUsageTargetLevel",
               {{"level", level == COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_LOW ? "low" : "normal"}});
      of(This)->memory_target = level;
      return S_OK;
    };
    v.get_Profile = [](V* This, ICoreWebView2Profile** out) -> HRESULT {
      if (of(This)->dead()) return kInvalidState;
      // A new object for each call, so two calls give different pointers. They act alike, as the
      // cookies and the folder belong to the environment. Its reference to the view keeps the view
      // alive for as long as the program holds the profile.
      auto profile = Profile::make();
      profile->view = Ref<View>(of(This));
      return profile.give(out);
    };
  });
  return table;
}

}  // namespace standin
