// The WebView2 web view of a window: its operations. Start-up, events, the application's world,
// its pages and the cookies each have a file of their own (see win_webview.h).
#include "shell/win/win_webview.h"

#include "base/wide.h"
#include "shell/win/win_shell.h"

namespace lumaro::shell::win {
namespace {

// The one error of calls refused for want of a view. Callers pass the cause give_up() kept in
// error_, or the text a task got from when_ready().
std::unexpected<std::string> not_available(const std::string& error) { return fail("web view", error); }

}  // namespace

WebView::WebView(WinWindow& window) : window_(window) {}

WebView::~WebView() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  // A start-up completion that comes later finds the view gone.
  self_.reset();
  close_engine();
  // Whoever waits for the view hears that it will not come.
  auto pending = std::move(pending_);
  const std::string gone = "closed";
  for (auto& task : pending) task(&gone);
}

void WebView::when_ready(std::function<void(const std::string* error)> task) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (state_ == State::ready) return task(nullptr);
  if (state_ == State::missing) return task(&error_);
  pending_.push_back(std::move(task));
}

Status WebView::navigate(const std::string& url) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (state_ == State::missing) return not_available(error_);
  if (state_ != State::ready) {
    // The view is still being created; the address is loaded once it is there.
    when_ready([this, url](const std::string* error) {
      if (error == nullptr) (void)navigate(url);
    });
    return ok();
  }
  const HRESULT result = view_->Navigate(widen(resolve_app_page(url)).c_str());
  if (FAILED(result)) return fail_hr("navigate", result);
  return ok();
}

Status WebView::reload() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (state_ == State::missing) return not_available(error_);
  if (state_ != State::ready) return ok();
  const HRESULT result = view_->Reload();
  if (FAILED(result)) return fail_hr("reload", result);
  return ok();
}

Status WebView::evaluate_script(const std::string& script, ScriptWorld world) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (state_ == State::missing) return not_available(error_);
  const std::string source = world == ScriptWorld::app ? wrap_app_script(script) : script;
  if (state_ != State::ready) {
    when_ready([this, source](const std::string* error) {
      if (error == nullptr) view_->ExecuteScript(widen(source).c_str(), nullptr);
    });
    return ok();
  }
  const HRESULT result = view_->ExecuteScript(widen(source).c_str(), nullptr);
  if (FAILED(result)) return fail_hr("evaluate script", result);
  return ok();
}

Status WebView::click_notification(uint64_t id) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  auto found = notifications_.find(id);
  if (found == notifications_.end() || found->second.closed)
    return fail("notification click", "the page's notification is gone");
  if (const HRESULT result = found->second.notification->ReportClicked(); FAILED(result))
    return fail_hr("notification click: ReportClicked", result);
  return ok();
}

Status WebView::zoom(Zoom how) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  return set_zoom_factor(zoom_after(zoom_, how));
}

Status WebView::set_zoom_factor(double factor) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (state_ == State::missing) return not_available(error_);
  const bool changed = factor != zoom_;
  zoom_ = factor;
  if (controller_) controller_->put_ZoomFactor(zoom_);
  // ICoreWebView2Controller::add_ZoomFactorChanged: a change made through put_ZoomFactor raises no
  // event (only the user's own zoom does), so the window reports it here, as for the user's.
  if (changed) {
    WindowEvent event;
    event.kind = WindowEvent::Kind::zoom_changed;
    window_.dispatch(event);
  }
  return ok();
}

void WebView::set_bounds(RECT bounds) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  bounds_ = bounds;
  if (controller_) controller_->put_Bounds(bounds);
}

void WebView::set_visible(bool visible) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  visible_ = visible;
  if (controller_) controller_->put_IsVisible(visible ? TRUE : FALSE);
}

void WebView::set_memory_low(bool low) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (std::exchange(memory_low_, low) == low || !view_) return;
  apply_memory_target();
}

void WebView::apply_memory_target() {
  // Runtimes before 1.0.1823 have no such target: they keep what they keep.
  ComPtr<ICoreWebView2_19> view19;
  if (!view_ || FAILED(view_.As(&view19))) return;
  const HRESULT result =
      view19->put_MemoryUsageTargetLevel(memory_low_ ? COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_LOW
                                                     : COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_NORMAL);
  if (FAILED(result)) log_line("[lumaro] web view: put_MemoryUsageTargetLevel: " + hresult_cause(result));
}

void WebView::set_background(Rgba colour) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  ComPtr<ICoreWebView2Controller2> controller2;
  if (!controller_ || FAILED(controller_.As(&controller2))) return;
  // The engine takes a background either opaque or fully transparent.
  COREWEBVIEW2_COLOR value{static_cast<BYTE>(colour.alpha == 0 ? 0 : 255), colour.red, colour.green,
                           colour.blue};
  controller2->put_DefaultBackgroundColor(value);
}

void WebView::move_focus() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

void WebView::parent_window_moved() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (controller_) controller_->NotifyParentWindowPositionChanged();
}

}  // namespace lumaro::shell::win
