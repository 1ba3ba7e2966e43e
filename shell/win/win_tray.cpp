#include "shell/win/win_shell.h"

#include <windowsx.h>

#include <cwchar>

#include "base/wide.h"

namespace lumaro::shell::win {
namespace {

// The message the icon sends to its window, and the icon's id within that window.
constexpr UINT kTrayCallback = WM_APP + 1;
constexpr UINT kTrayIconId = 1;
// Posted by the icon's window to itself: open the menu on the loop's next turn, at the point
// the lparam carries.
constexpr UINT kOpenMenu = WM_APP + 2;
// The timer of a refused icon's next try.
constexpr UINT_PTR kRetryTimer = 1;

template <size_t N>
void copy_text(wchar_t (&target)[N], const std::string& text) {
  const std::wstring wide = widen(text);
  std::wcsncpy(target, wide.c_str(), N - 1);
  target[N - 1] = L'\0';
}

}  // namespace

POINT tray_menu_anchor(WPARAM wparam) {
  // Signed: a monitor left of or above the primary one has negative coordinates.
  return POINT{GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)};
}

TrayCallbackActions tray_callback_actions(UINT notification) {
  switch (notification) {
    // A left click, reported after its WM_LBUTTONUP, which is not heard, so that nothing runs
    // twice. The menu opens on a left click as on a right one.
    case NIN_SELECT:
      return {.activate = true, .open_menu = true};
    // Enter or Space on the icon reached with the keyboard only shows the window: the keyboard's
    // way to the menu is the menu key or Shift+F10, which come as WM_CONTEXTMENU, and a taskbar
    // that reports one key press twice would open the menu a second time after it was closed.
    case NIN_KEYSELECT:
      return {.activate = true};
    // A right click (after its WM_RBUTTONUP), the menu key or Shift+F10.
    case WM_CONTEXTMENU:
      return {.open_menu = true};
    default:
      return {};
  }
}

Result<std::unique_ptr<WinTray>> WinTray::create(TrayOptions options, std::string icon_png,
                                                 NotifyIconCall notify, TrayAddRetry retry) {
  if (!notify) notify = [](DWORD message, NOTIFYICONDATAW* data) { return Shell_NotifyIconW(message, data); };
  std::unique_ptr<WinTray> tray(
      new WinTray(std::move(options), std::move(icon_png), std::move(notify), retry));
  // Top-level, to hear the taskbar's broadcast when Explorer starts again.
  tray->hwnd_ = create_hidden_top_level_window(kTrayWindowClass, &window_proc, tray.get());
  if (tray->hwnd_ == nullptr) return fail_last("create tray");
  tray->icons_ = LUMARO_TRY(decode_icon_pair(tray->icon_png_, GetDpiForWindow(tray->hwnd_)));
  tray->taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  // Without a taskbar (yet) there is no error: the icon is added when the taskbar takes it.
  tray->add_or_retry();
  return tray;
}

WinTray::~WinTray() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (added_) {
    NOTIFYICONDATAW icon = data();
    notify_(NIM_DELETE, &icon);
  }
  if (hwnd_ != nullptr) {
    KillTimer(hwnd_, kRetryTimer);
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
}

NOTIFYICONDATAW WinTray::data() const {
  NOTIFYICONDATAW icon{};
  icon.cbSize = sizeof icon;
  icon.hWnd = hwnd_;
  icon.uID = kTrayIconId;
  return icon;
}

Status WinTray::add() {
  if (!visible_) return ok();
  NOTIFYICONDATAW icon = data();
  icon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  icon.uCallbackMessage = kTrayCallback;
  icon.hIcon = icons_.small.get();
  copy_text(icon.szTip, options_.tooltip);
  // An icon that survived a restart of Explorer, or one whose NIM_ADD timed out but was taken
  // after all, is modified instead.
  if (!notify_(NIM_ADD, &icon) && !notify_(NIM_MODIFY, &icon))
    return fail("tray icon", "the taskbar refused the icon");
  icon.uVersion = NOTIFYICON_VERSION_4;
  notify_(NIM_SETVERSION, &icon);
  added_ = true;
  return ok();
}

void WinTray::add_or_retry() {
  KillTimer(hwnd_, kRetryTimer);
  if (add() || !visible_) return;
  retries_left_ = retry_.attempts;
  if (retries_left_ > 0) SetTimer(hwnd_, kRetryTimer, static_cast<UINT>(retry_.interval.count()), nullptr);
}

void WinTray::retry_add() {
  if (added_ || !visible_ || add() || --retries_left_ <= 0) KillTimer(hwnd_, kRetryTimer);
}

void WinTray::refresh_icons() {
  const UINT dpi = GetDpiForWindow(hwnd_);
  if (dpi == icons_.dpi) return;
  auto icons = decode_icon_pair(icon_png_, dpi);
  if (!icons) return;
  // The taskbar copies the icon it is given, so the old one may go at once.
  icons_ = std::move(*icons);
  if (!added_) return;
  NOTIFYICONDATAW icon = data();
  icon.uFlags = NIF_ICON;
  icon.hIcon = icons_.small.get();
  notify_(NIM_MODIFY, &icon);
}

Status WinTray::set_menu(TrayMenu menu) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  // The popup is built from the menu at each click; nothing else holds it.
  options_.menu = std::move(menu);
  return ok();
}

Status WinTray::set_visible(bool visible) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  visible_ = visible;
  if (visible) {
    if (added_) return ok();
    auto status = add();
    if (!status) add_or_retry();
    return status;
  }
  KillTimer(hwnd_, kRetryTimer);
  if (added_) {
    NOTIFYICONDATAW icon = data();
    notify_(NIM_DELETE, &icon);
    added_ = false;
  }
  return ok();
}

Status WinTray::balloon(const std::string& title, const std::string& body, std::string key,
                        std::function<void()> on_click) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (!added_) return fail("notify", "the tray icon is not shown");
  balloon_key_ = std::move(key);
  balloon_click_ = std::move(on_click);
  NOTIFYICONDATAW icon = data();
  icon.uFlags = NIF_INFO;
  // A large balloon icon is drawn at the large icon's size: given the small one, it would show
  // scaled up and blurred.
  icon.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
  icon.hBalloonIcon = icons_.large.get();
  copy_text(icon.szInfoTitle, title);
  copy_text(icon.szInfo, body);
  if (!notify_(NIM_MODIFY, &icon)) return fail("notify", "the taskbar refused the balloon");
  return ok();
}

Status WinTray::withdraw_balloon(std::string_view key) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (!added_ || key.empty() || key != balloon_key_) return ok();
  balloon_key_.clear();
  balloon_click_ = nullptr;
  // A balloon without text is none: the shown one goes.
  NOTIFYICONDATAW icon = data();
  icon.uFlags = NIF_INFO;
  if (!notify_(NIM_MODIFY, &icon)) return fail("withdraw notification", "the taskbar refused the change");
  return ok();
}

HMENU WinTray::build_menu() const {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return nullptr;
  UINT command = 1;
  for (const TrayMenuItem& item : options_.menu) {
    const UINT id = command++;
    if (item.kind == TrayMenuItem::Kind::separator) {
      AppendMenuW(menu, MF_SEPARATOR, id, nullptr);
      continue;
    }
    UINT flags = MF_STRING | (item.enabled ? MF_ENABLED : MF_GRAYED);
    if (item.kind == TrayMenuItem::Kind::check && item.checked) flags |= MF_CHECKED;
    AppendMenuW(menu, flags, id, widen(item.text).c_str());
  }
  return menu;
}

void WinTray::show_menu(POINT at) {
  HMENU menu = build_menu();
  if (menu == nullptr) return;
  // The menu closes on a click elsewhere only while its owner is the foreground window.
  SetForegroundWindow(hwnd_);
  const UINT chosen = static_cast<UINT>(TrackPopupMenu(
      menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, hwnd_, nullptr));
  PostMessageW(hwnd_, WM_NULL, 0, 0);
  DestroyMenu(menu);
  if (chosen == 0 || chosen > options_.menu.size()) return;
  const TrayMenuItem item = options_.menu[chosen - 1];
  if (item.kind == TrayMenuItem::Kind::separator || !item.enabled) return;
  if (options_.on_menu) options_.on_menu(item.id);
}

LRESULT CALLBACK WinTray::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    static_cast<WinTray*>(create->lpCreateParams)->hwnd_ = hwnd;
  }
  auto* self = reinterpret_cast<WinTray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
  return self->handle(message, wparam, lparam);
}

LRESULT WinTray::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == taskbar_created_ && taskbar_created_ != 0) {
    // Explorer started again and forgot every icon; the taskbar may have another DPI now.
    added_ = false;
    refresh_icons();
    add_or_retry();
    return 0;
  }
  switch (message) {
    case kOpenMenu:
      show_menu(POINT{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)});
      return 0;
    case WM_TIMER:
      if (wparam == kRetryTimer) retry_add();
      return 0;
    case WM_DPICHANGED:
    case WM_SETTINGCHANGE:
      refresh_icons();
      break;
    default:
      break;
  }
  if (message == kTrayCallback) {
    // NOTIFYICON_VERSION_4: the event is the low word of lparam.
    const UINT notification = LOWORD(lparam);
    const TrayCallbackActions actions = tray_callback_actions(notification);
    if (actions.activate && options_.on_icon) options_.on_icon(TrayIconEvent::activate);
    // After what the activation posted (showing the window): shown later, the window would take
    // the foreground from the open menu, which then stays open after a click elsewhere.
    if (actions.open_menu) {
      const POINT at = tray_menu_anchor(wparam);
      PostMessageW(hwnd_, kOpenMenu, 0, MAKELPARAM(at.x, at.y));
    }
    switch (notification) {
      case NIN_BALLOONUSERCLICK:
        balloon_key_.clear();
        // Taken first: the handler may show the next balloon.
        if (auto on_click = std::exchange(balloon_click_, nullptr)) on_click();
        return 0;
      case NIN_BALLOONTIMEOUT:
      case NIN_BALLOONHIDE:
        balloon_key_.clear();
        balloon_click_ = nullptr;
        return 0;
      default:
        return 0;
    }
  }
  return DefWindowProcW(hwnd_, message, wparam, lparam);
}

}  // namespace lumaro::shell::win
