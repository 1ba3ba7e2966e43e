#include "shell/win/win_shell.h"

#include <cwchar>

#include "base/wide.h"

namespace lumaro::shell::win {
namespace {

// The message the icon sends to its window, and the icon's id within that window.
constexpr UINT kTrayCallback = WM_APP + 1;
constexpr UINT kTrayIconId = 1;
// Posted by the icon's window to itself: open the menu on the loop's next turn.
constexpr UINT kOpenMenu = WM_APP + 2;

template <size_t N>
void copy_text(wchar_t (&target)[N], const std::string& text) {
  const std::wstring wide = widen(text);
  std::wcsncpy(target, wide.c_str(), N - 1);
  target[N - 1] = L'\0';
}

}  // namespace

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

Result<std::unique_ptr<WinTray>> WinTray::create(TrayOptions options, HICON icon) {
  std::unique_ptr<WinTray> tray(new WinTray(std::move(options), icon));
  // Top-level, to hear the taskbar's broadcast when Explorer starts again.
  tray->hwnd_ = create_hidden_top_level_window(kTrayWindowClass, &window_proc, tray.get());
  if (tray->hwnd_ == nullptr) return fail_last("create tray");
  tray->taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  // Without a taskbar (yet) there is no error: the icon is added when "TaskbarCreated" comes.
  (void)tray->add();
  return tray;
}

WinTray::~WinTray() {
  if (added_) {
    NOTIFYICONDATAW icon = data();
    Shell_NotifyIconW(NIM_DELETE, &icon);
  }
  if (hwnd_ != nullptr) {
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
  icon.hIcon = icon_;
  copy_text(icon.szTip, options_.tooltip);
  if (!Shell_NotifyIconW(NIM_ADD, &icon)) {
    // An icon that survived a restart of Explorer is modified instead.
    if (!Shell_NotifyIconW(NIM_MODIFY, &icon)) return fail("tray icon", "Shell_NotifyIconW failed");
  }
  icon.uVersion = NOTIFYICON_VERSION_4;
  Shell_NotifyIconW(NIM_SETVERSION, &icon);
  added_ = true;
  return ok();
}

Status WinTray::set_menu(TrayMenu menu) {
  // The popup is built from the menu at each click; nothing else holds it.
  options_.menu = std::move(menu);
  return ok();
}

Status WinTray::set_visible(bool visible) {
  visible_ = visible;
  if (visible) return added_ ? ok() : add();
  if (added_) {
    NOTIFYICONDATAW icon = data();
    Shell_NotifyIconW(NIM_DELETE, &icon);
    added_ = false;
  }
  return ok();
}

Status WinTray::balloon(const std::string& title, const std::string& body, std::string key,
                        std::function<void()> on_click) {
  if (!added_) return fail("notify", "the tray icon is not shown");
  balloon_key_ = std::move(key);
  balloon_click_ = std::move(on_click);
  NOTIFYICONDATAW icon = data();
  icon.uFlags = NIF_INFO;
  icon.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
  icon.hBalloonIcon = icon_;
  copy_text(icon.szInfoTitle, title);
  copy_text(icon.szInfo, body);
  if (!Shell_NotifyIconW(NIM_MODIFY, &icon)) return fail("notify", "Shell_NotifyIconW failed");
  return ok();
}

Status WinTray::withdraw_balloon(std::string_view key) {
  if (!added_ || key.empty() || key != balloon_key_) return ok();
  balloon_key_.clear();
  balloon_click_ = nullptr;
  // A balloon without text is none: the shown one goes.
  NOTIFYICONDATAW icon = data();
  icon.uFlags = NIF_INFO;
  if (!Shell_NotifyIconW(NIM_MODIFY, &icon)) return fail("withdraw notification", "Shell_NotifyIconW failed");
  return ok();
}

HMENU WinTray::build_menu() const {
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

void WinTray::show_menu() {
  HMENU menu = build_menu();
  if (menu == nullptr) return;
  POINT at{};
  GetCursorPos(&at);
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
    // Explorer started again and forgot every icon.
    added_ = false;
    (void)add();
    return 0;
  }
  if (message == kOpenMenu) {
    show_menu();
    return 0;
  }
  if (message == kTrayCallback) {
    // NOTIFYICON_VERSION_4: the event is the low word of lparam.
    const UINT notification = LOWORD(lparam);
    const TrayCallbackActions actions = tray_callback_actions(notification);
    if (actions.activate && options_.on_icon) options_.on_icon(TrayIconEvent::activate);
    // After what the activation posted (showing the window): shown later, the window would take
    // the foreground from the open menu, which then stays open after a click elsewhere.
    if (actions.open_menu) PostMessageW(hwnd_, kOpenMenu, 0, 0);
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
