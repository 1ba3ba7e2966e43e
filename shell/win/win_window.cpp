#include "shell/win/win_shell.h"

#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/wide.h"
#include "shell/win/win_webview.h"

namespace lumaro::shell::win {
namespace {

// The child controls of the panel shown without the WebView2 Runtime.
constexpr int kPanelTextId = 101;
// Comes back in the low word of wparam with WM_COMMAND, which is how handle() recognises the
// button.
constexpr int kPanelButtonId = 102;

// One helper serves Status and Result methods alike, since an unexpected value converts to either.
std::unexpected<std::string> gone() { return fail("window", "destroyed"); }

// The edges of `monitor` that hold an auto-hide taskbar (or another auto-hide app bar).
AutoHideEdges auto_hide_edges(const RECT& monitor) {
  auto on = [&monitor](UINT edge) {
    APPBARDATA bar{};
    bar.cbSize = sizeof bar;
    bar.uEdge = edge;
    bar.rc = monitor;
    return SHAppBarMessage(ABM_GETAUTOHIDEBAREX, &bar) != 0;
  };
  return {on(ABE_LEFT), on(ABE_TOP), on(ABE_RIGHT), on(ABE_BOTTOM)};
}

// Where the window maximises on `monitor`.
std::optional<MaximizedPlacement> placement_on(HMONITOR monitor) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (monitor == nullptr || !GetMonitorInfoW(monitor, &info)) return std::nullopt;
  MONITORINFO primary{};
  primary.cbSize = sizeof primary;
  const HMONITOR primary_monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  if (primary_monitor == nullptr || !GetMonitorInfoW(primary_monitor, &primary)) primary = info;
  const SIZE primary_size{primary.rcMonitor.right - primary.rcMonitor.left,
                          primary.rcMonitor.bottom - primary.rcMonitor.top};
  return maximized_placement(info.rcMonitor, info.rcWork, primary_size, auto_hide_edges(info.rcMonitor));
}

}  // namespace

MaximizedPlacement maximized_placement(const RECT& monitor, const RECT& work, SIZE primary,
                                       AutoHideEdges auto_hide) {
  MaximizedPlacement placement;
  RECT& area = placement.area;
  area = work;
  if (auto_hide.left) area.left = std::max(area.left, monitor.left + 1);
  if (auto_hide.top) area.top = std::max(area.top, monitor.top + 1);
  if (auto_hide.right) area.right = std::min(area.right, monitor.right - 1);
  if (auto_hide.bottom) area.bottom = std::min(area.bottom, monitor.bottom - 1);
  placement.max_position = {area.left - monitor.left, area.top - monitor.top};
  const LONG width = area.right - area.left, height = area.bottom - area.top;
  placement.max_size = {width, height};
  // A size that covers the primary monitor is grown by how much larger this monitor is: asked for
  // that much less, the window lands on the work area. Where the smaller size would no longer
  // cover the primary monitor (a larger monitor with a taskbar of its own), no ptMaxSize says it;
  // WM_WINDOWPOSCHANGING puts the window on `area` then.
  if (width >= primary.cx && height >= primary.cy) {
    const LONG grow_x = (monitor.right - monitor.left) - primary.cx;
    const LONG grow_y = (monitor.bottom - monitor.top) - primary.cy;
    if (width - grow_x >= primary.cx && height - grow_y >= primary.cy)
      placement.max_size = {width - grow_x, height - grow_y};
  }
  return placement;
}

// Works in physical client pixels and returns at the first match, so the order is part of the
// result: outside, corners, edges, caption strip, client. Corners come before edges because a
// corner point lies on an edge too.
LRESULT hit_test(const HitGeometry& geometry, POINT client) {
  const int x = client.x, y = client.y;
  if (x < 0 || y < 0 || x >= geometry.width || y >= geometry.height) return HTNOWHERE;
  if (geometry.resizable && !geometry.maximized) {
    const int border = static_cast<int>(std::lround(kResizeBorder * geometry.scale));
    const int corner = static_cast<int>(std::lround(kResizeCorner * geometry.scale));
    // The ranges are half open: with a width of 800 and a border of 8, left holds for x from 0 to
    // 7 and right for x from 792 to 799.
    const bool left = x < border, right = x >= geometry.width - border;
    const bool top = y < border, bottom = y >= geometry.height - border;
    const bool near_left = x < corner, near_right = x >= geometry.width - corner;
    const bool near_top = y < corner, near_bottom = y >= geometry.height - corner;
    // A corner is L-shaped: the point must be within the thin border of one side and within the
    // corner length of the other. With a border of 8 and a corner of 16, (12, 3) is the top left
    // corner, while (12, 12) is no part of the frame.
    if ((top && near_left) || (left && near_top)) return HTTOPLEFT;
    if ((top && near_right) || (right && near_top)) return HTTOPRIGHT;
    if ((bottom && near_left) || (left && near_bottom)) return HTBOTTOMLEFT;
    if ((bottom && near_right) || (right && near_bottom)) return HTBOTTOMRIGHT;
    if (top) return HTTOP;
    if (bottom) return HTBOTTOM;
    if (left) return HTLEFT;
    if (right) return HTRIGHT;
  }
  // The chrome bar: a drag moves the window and a double click maximises it, as a caption does.
  const double unit = geometry.scale * geometry.zoom;
  // The strip is measured in page units, so it grows with both the DPI and the page zoom: a height
  // of 40 at scale 1.5 and zoom 1.2 covers the first 72 pixels. The right inset stays client area,
  // and a strip of height 0 never matches.
  if (y < geometry.strip.height * unit && x < geometry.width - geometry.strip.right_inset * unit)
    return HTCAPTION;
  return HTCLIENT;
}

// Members are initialised in the order the class declares them: label_ has to come before
// options_, whose initialiser moves from the argument, and decorations_ after it, since it reads
// options_.
WinWindow::WinWindow(WinShellApp& app, WindowOptions options)
    : app_(app), label_(options.label), options_(std::move(options)), decorations_(options_.decorations) {}

WinWindow::~WinWindow() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  web_view_.reset();
  if (hwnd_ != nullptr) {
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(std::exchange(hwnd_, nullptr));
  }
}

// Reads decorations_, so set_decorations() must change that field before it calls this.
DWORD WinWindow::style() const {
  // Undecorated: no caption, yet a sizing frame (see calc_size) so that Windows still resizes,
  // snaps, maximises and animates it as a normal window.
  DWORD style =
      decorations_ ? WS_OVERLAPPEDWINDOW : (WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX);
  if (options_.resizable) {
    style |= WS_THICKFRAME;
  } else {
    // WS_OVERLAPPEDWINDOW and the pop-up set both include the maximise box, and the former the
    // sizing frame as well, so a fixed-size window has to have them removed.
    style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
  }
  // Keeps the window's own painting, such as the background fill, out of the area its child
  // windows cover.
  return style | WS_CLIPCHILDREN;
}

// Physical pixels per 96-DPI pixel: 144 DPI gives 1.5. Without a window it is 1.0.
double WinWindow::scale() const { return hwnd_ != nullptr ? GetDpiForWindow(hwnd_) / 96.0 : 1.0; }

Status WinWindow::create() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.style = CS_DBLCLKS;
  window_class.lpfnWndProc = &window_proc;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  window_class.lpszClassName = kWindowClass;
  window_class.hIcon = app_.large_icon();
  window_class.hIconSm = app_.small_icon();
  RegisterClassExW(&window_class);

  // The size is given in 96-DPI pixels; the window is created first and then sized for its
  // monitor's DPI.
  hwnd_ = CreateWindowExW(WS_EX_APPWINDOW, kWindowClass, widen(options_.title).c_str(), style(), 0, 0,
                          static_cast<int>(options_.width), static_cast<int>(options_.height), nullptr,
                          nullptr, instance, this);
  if (hwnd_ == nullptr) return fail_last("create window");
  // Centred on the primary monitor's work area (a pop-up window gets no default place).
  const double factor = scale();
  const int width = static_cast<int>(std::lround(options_.width * factor));
  const int height = static_cast<int>(std::lround(options_.height * factor));
  RECT work{0, 0, width, height};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  SetWindowPos(hwnd_, nullptr, work.left + std::max(0L, (work.right - work.left - width) / 2),
               work.top + std::max(0L, (work.bottom - work.top - height) / 2), width, height,
               SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  update_icons();

  web_view_ = std::make_unique<WebView>(*this);
  layout();
  // A window that starts in the tray is hidden from the first: no WM_SHOWWINDOW says so.
  web_view_->set_memory_low(!options_.visible);
  web_view_->start();
  if (options_.visible) (void)show();
  return ok();
}

// Messages that come before WM_NCCREATE, such as the first WM_GETMINMAXINFO, and those after
// WM_DESTROY find no pointer and get the default handling.
LRESULT CALLBACK WinWindow::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    auto* self = static_cast<WinWindow*>(create->lpCreateParams);
    // Set here because handle() uses hwnd_ for messages that arrive before CreateWindowExW
    // returns.
    self->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<WinWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
  return self->handle(message, wparam, lparam);
}

void WinWindow::dispatch(WindowEvent& event) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  for (auto& handler : app_.builder().window_event_handlers) handler(app_, *this, event);
}

void WinWindow::dispatch_page_load(PageLoadEvent event, const std::string& url) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (auto client = this->client()) client->on_page_load(*this, event, url);
  for (auto& hook : app_.builder().page_load_hooks) hook(app_, *this, event, url);
}

void WinWindow::update_icons() {
  const UINT dpi = GetDpiForWindow(hwnd_);
  if (icons_.small && icons_.dpi == dpi) return;
  HICON small = app_.small_icon(), large = app_.large_icon();
  // Kept until the window has taken the new ones: it does not own the icons it is given.
  IconPair old = std::move(icons_);
  if (auto made = decode_icon_pair(app_.context().default_window_icon_png, dpi)) {
    icons_ = std::move(*made);
    small = icons_.small.get();
    large = icons_.large.get();
  }
  if (small != nullptr) SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
  if (large != nullptr) SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(large));
}

void WinWindow::layout() {
  RECT client{};
  GetClientRect(hwnd_, &client);
  if (web_view_) {
    // The page covers the whole client area; the resize borders are outside it (calc_size).
    web_view_bounds_ = client;
    web_view_->set_bounds(client);
  }
  if (panel_text_ != nullptr) {
    const int width = client.right - client.left, height = client.bottom - client.top;
    const int margin = static_cast<int>(24 * scale());
    const int button_height = static_cast<int>(32 * scale());
    const int button_width = static_cast<int>(260 * scale());
    const int text_height = static_cast<int>(72 * scale());
    const int top = std::max(margin, (height - text_height - button_height - margin) / 2);
    MoveWindow(panel_text_, margin, top, std::max(0, width - 2 * margin), text_height, TRUE);
    MoveWindow(panel_button_, std::max(margin, (width - button_width) / 2), top + text_height + margin / 2,
               button_width, button_height, TRUE);
  }
}

void WinWindow::show_runtime_missing() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  const std::string& product = app_.context().product_name;
  show_panel(product +
                 " needs the Microsoft Edge WebView2 Runtime to show its pages, and this computer does not "
                 "have it. Install the runtime, then start " +
                 product + " again.",
             "Download the WebView2 Runtime", PanelAction::download_runtime);
}

void WinWindow::show_web_view_failed(const std::string& cause) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  show_panel(app_.context().product_name + " could not start its web view (" + cause + ").", "Try Again",
             PanelAction::start_web_view);
}

void WinWindow::show_panel(const std::string& text, const std::string& button, PanelAction action) {
  if (hwnd_ == nullptr || panel_text_ != nullptr) return;
  panel_action_ = action;
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  panel_text_ =
      CreateWindowExW(0, L"STATIC", widen(text).c_str(), WS_CHILD | WS_VISIBLE | SS_CENTER, 0, 0, 0, 0, hwnd_,
                      reinterpret_cast<HMENU>(static_cast<INT_PTR>(kPanelTextId)), instance, nullptr);
  panel_button_ = CreateWindowExW(
      0, L"BUTTON", widen(button).c_str(), WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 0, 0, 0,
      hwnd_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kPanelButtonId)), instance, nullptr);
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  if (!panel_font_ && SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0,
                                                 GetDpiForWindow(hwnd_))) {
    panel_font_.reset(CreateFontIndirectW(&metrics.lfMessageFont));
  }
  if (panel_font_) {
    SendMessageW(panel_text_, WM_SETFONT, reinterpret_cast<WPARAM>(panel_font_.get()), TRUE);
    SendMessageW(panel_button_, WM_SETFONT, reinterpret_cast<WPARAM>(panel_font_.get()), TRUE);
  }
  layout();
}

void WinWindow::close_panel() {
  if (panel_text_ != nullptr) DestroyWindow(panel_text_);
  if (panel_button_ != nullptr) DestroyWindow(panel_button_);
  panel_text_ = panel_button_ = nullptr;
}

LRESULT WinWindow::calc_size(WPARAM wparam, LPARAM lparam) {
  // Maximised, the window lies exactly on the work area (WM_WINDOWPOSCHANGING): all of it is
  // client area.
  if (IsZoomed(hwnd_)) return 0;
  // The page covers the client area, so nothing of ours could take the pointer at its edges:
  // the standard frame stays outside the client area on the left, the right and the bottom, where
  // Windows 10 and 11 draw it invisibly and resize the window from it as from any window's
  // border. Only its top goes (kept, it would show as a bar above the page); the top edge is
  // answered in the client area (hit_test).
  auto* params = reinterpret_cast<NCCALCSIZE_PARAMS*>(lparam);
  const LONG top = params->rgrc[0].top;
  const LRESULT result = DefWindowProcW(hwnd_, WM_NCCALCSIZE, wparam, lparam);
  params->rgrc[0].top = top;
  return result;
}

LRESULT WinWindow::hit(LPARAM lparam) {
  // The frame's borders answer as Windows' own frame does (HTLEFT, HTBOTTOMRIGHT, ...).
  const LRESULT frame = DefWindowProcW(hwnd_, WM_NCHITTEST, 0, lparam);
  if (frame != HTCLIENT) return frame;
  POINT point{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
  ScreenToClient(hwnd_, &point);
  RECT client{};
  GetClientRect(hwnd_, &client);
  HitGeometry geometry{client.right,
                       client.bottom,
                       scale(),
                       web_view_ ? web_view_->zoom_factor() : 1.0,
                       options_.resizable,
                       IsZoomed(hwnd_) != FALSE,
                       options_.drag_strip};
  return hit_test(geometry, point);
}

LRESULT WinWindow::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_NCCALCSIZE:
      if (!decorations_ && wparam != FALSE) return calc_size(wparam, lparam);
      break;
    case WM_NCHITTEST:
      if (decorations_) break;
      return hit(lparam);
    case WM_GETMINMAXINFO: {
      if (auto placement = placement_on(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONEAREST))) {
        auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
        limits->ptMaxPosition = placement->max_position;
        limits->ptMaxSize = placement->max_size;
      }
      return 0;
    }
    case WM_WINDOWPOSCHANGING: {
      // Maximised, the window is on its monitor's work area whatever ptMaxSize could say.
      auto* position = reinterpret_cast<WINDOWPOS*>(lparam);
      if (decorations_ || !IsZoomed(hwnd_) || IsIconic(hwnd_) ||
          (position->flags & (SWP_NOSIZE | SWP_NOMOVE)) == (SWP_NOSIZE | SWP_NOMOVE))
        break;
      RECT proposed{position->x, position->y, position->x + position->cx, position->y + position->cy};
      if ((position->flags & (SWP_NOSIZE | SWP_NOMOVE)) != 0) GetWindowRect(hwnd_, &proposed);
      if (auto placement = placement_on(MonitorFromRect(&proposed, MONITOR_DEFAULTTONEAREST))) {
        const RECT& area = placement->area;
        position->x = area.left;
        position->y = area.top;
        position->cx = area.right - area.left;
        position->cy = area.bottom - area.top;
        position->flags &= ~static_cast<UINT>(SWP_NOSIZE | SWP_NOMOVE);
      }
      break;
    }
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      update_icons();
      return 0;
    }
    case WM_SIZE: {
      layout();
      if (web_view_) web_view_->set_visible(wparam != SIZE_MINIMIZED);
      WindowEvent event;
      event.kind = WindowEvent::Kind::bounds_changed;
      dispatch(event);
      return 0;
    }
    case WM_MOVING:
      if (web_view_) web_view_->parent_window_moved();
      break;
    case WM_MOVE: {
      if (web_view_) web_view_->parent_window_moved();
      WindowEvent event;
      event.kind = WindowEvent::Kind::bounds_changed;
      dispatch(event);
      return 0;
    }
    case WM_CLOSE: {
      WindowEvent event;
      event.kind = WindowEvent::Kind::close_requested;
      dispatch(event);
      if (!event.prevent_close) DestroyWindow(hwnd_);
      return 0;
    }
    case WM_DESTROY:
      // The object stays until the loop ends: callers on the UI thread may still hold its pointer
      // during this turn of the loop, and a destroyed window reports itself as gone.
      web_view_.reset();
      SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
      hwnd_ = nullptr;
      panel_text_ = panel_button_ = nullptr;
      return 0;
    case WM_ACTIVATE: {
      WindowEvent event;
      event.kind = WindowEvent::Kind::focus_changed;
      event.focused = LOWORD(wparam) != WA_INACTIVE;
      dispatch(event);
      if (event.focused && web_view_) web_view_->move_focus();
      return 0;
    }
    case WM_SHOWWINDOW:
      // Hidden (in the tray) the page keeps running, with the engine asked to use less memory.
      if (web_view_) web_view_->set_memory_low(wparam == FALSE);
      if (wparam != FALSE) {
        WindowEvent event;
        event.kind = WindowEvent::Kind::shown;
        dispatch(event);
      }
      break;
    case WM_COMMAND:
      if (LOWORD(wparam) == kPanelButtonId && HIWORD(wparam) == BN_CLICKED) {
        if (panel_action_ == PanelAction::download_runtime) {
          if (auto opened = app_.open_url(kRuntimeDownloadUrl); !opened)
            log_line("[lumaro] " + opened.error());
        } else {
          // A web view of its own for the new try; the failed one has closed what it had.
          close_panel();
          web_view_ = std::make_unique<WebView>(*this);
          layout();
          web_view_->start();
          // The program's session and page come back as after an engine that ended.
          if (auto client = this->client()) client->on_restarted(*this);
        }
        return 0;
      }
      break;
    case WM_CTLCOLORSTATIC:
      SetBkMode(reinterpret_cast<HDC>(wparam), TRANSPARENT);
      return reinterpret_cast<LRESULT>(background_ ? background_.get() : GetSysColorBrush(COLOR_WINDOW));
    case WM_ERASEBKGND:
      if (background_) {
        RECT client{};
        GetClientRect(hwnd_, &client);
        FillRect(reinterpret_cast<HDC>(wparam), &client, background_.get());
        return 1;
      }
      break;
    default:
      break;
  }
  return DefWindowProcW(hwnd_, message, wparam, lparam);
}

Status WinWindow::show() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (hwnd_ == nullptr) return gone();
  const bool maximize = std::exchange(maximize_on_show_, false);
  if (IsIconic(hwnd_)) {
    ShowWindow(hwnd_, SW_RESTORE);
  } else {
    ShowWindow(hwnd_, maximize ? SW_SHOWMAXIMIZED : SW_SHOW);
  }
  return ok();
}

Status WinWindow::hide() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (hwnd_ == nullptr) return gone();
  ShowWindow(hwnd_, SW_HIDE);
  return ok();
}

Result<bool> WinWindow::is_visible() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (hwnd_ == nullptr) return gone();
  return IsWindowVisible(hwnd_) != FALSE;
}

Status WinWindow::minimize() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (hwnd_ == nullptr) return gone();
  ShowWindow(hwnd_, SW_MINIMIZE);
  return ok();
}

Status WinWindow::unminimize() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (hwnd_ == nullptr) return gone();
  if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
  return ok();
}

Status WinWindow::maximize() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (hwnd_ == nullptr) return gone();
  ShowWindow(hwnd_, SW_MAXIMIZE);
  return ok();
}

Status WinWindow::unmaximize() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (hwnd_ == nullptr) return gone();
  if (IsZoomed(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
  return ok();
}

Result<bool> WinWindow::is_maximized() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (hwnd_ == nullptr) return gone();
  return IsZoomed(hwnd_) != FALSE;
}

Result<bool> WinWindow::is_minimized() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (hwnd_ == nullptr) return gone();
  return IsIconic(hwnd_) != FALSE;
}

Status WinWindow::set_decorations(bool on) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (hwnd_ == nullptr) return gone();
  decorations_ = on;
  const LONG_PTR keep = GetWindowLongPtrW(hwnd_, GWL_STYLE) & (WS_VISIBLE | WS_MINIMIZE | WS_MAXIMIZE);
  SetWindowLongPtrW(hwnd_, GWL_STYLE, static_cast<LONG_PTR>(style()) | keep);
  SetWindowPos(hwnd_, nullptr, 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  return ok();
}

Status WinWindow::set_shadow(bool) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  // The sizing frame the undecorated window keeps gives it the system's shadow already.
  if (hwnd_ == nullptr) return gone();
  return ok();
}

Status WinWindow::set_background_color(Rgba colour) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (hwnd_ == nullptr) return gone();
  background_.reset(CreateSolidBrush(RGB(colour.red, colour.green, colour.blue)));
  if (web_view_) web_view_->set_background(colour);
  InvalidateRect(hwnd_, nullptr, TRUE);
  return ok();
}

Status WinWindow::set_always_on_top(bool on) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (hwnd_ == nullptr) return gone();
  if (!SetWindowPos(hwnd_, on ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                    SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE))
    return fail_last("always on top");
  return ok();
}

Status WinWindow::set_focus() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (hwnd_ == nullptr) return gone();
  if (IsIconic(hwnd_)) {
    ShowWindow(hwnd_, SW_RESTORE);
  } else if (!IsWindowVisible(hwnd_)) {
    ShowWindow(hwnd_, SW_SHOW);
  }
  // Allowed when this process was given the foreground (a click on its tray icon, or a second
  // start that called AllowSetForegroundWindow); otherwise Windows flashes the taskbar button.
  SetForegroundWindow(hwnd_);
  BringWindowToTop(hwnd_);
  if (web_view_) web_view_->move_focus();
  return ok();
}

Status WinWindow::set_native_opacity(double opacity) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (hwnd_ == nullptr) return gone();
  const long alpha = std::clamp(std::lround(opacity * 255.0), 0L, 255L);
  const LONG_PTR extended = GetWindowLongPtrW(hwnd_, GWL_EXSTYLE);
  const bool layered = (extended & WS_EX_LAYERED) != 0;
  // The style change takes effect with the frame recomputed; nothing moves, nothing is activated.
  constexpr UINT kRestyle = SWP_FRAMECHANGED | SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOMOVE | SWP_NOSIZE;
  if (alpha == 255) {
    // Fully opaque: the layered style goes, which spares the compositor a copy of the window.
    if (layered) {
      SetWindowLongPtrW(hwnd_, GWL_EXSTYLE, extended & ~static_cast<LONG_PTR>(WS_EX_LAYERED));
      SetWindowPos(hwnd_, nullptr, 0, 0, 0, 0, kRestyle);
    }
    return ok();
  }
  if (!layered) {
    SetWindowLongPtrW(hwnd_, GWL_EXSTYLE, extended | WS_EX_LAYERED);
    SetWindowPos(hwnd_, nullptr, 0, 0, 0, 0, kRestyle);
  }
  if (!SetLayeredWindowAttributes(hwnd_, 0, static_cast<BYTE>(alpha), LWA_ALPHA)) return fail_last("opacity");
  return ok();
}

Status WinWindow::destroy() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (hwnd_ == nullptr) return ok();
  DestroyWindow(hwnd_);
  return ok();
}

Status WinWindow::navigate(const std::string& url) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (hwnd_ == nullptr || !web_view_) return gone();
  return web_view_->navigate(url);
}

Status WinWindow::reload() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (hwnd_ == nullptr || !web_view_) return gone();
  return web_view_->reload();
}

Status WinWindow::evaluate_script(const std::string& script, ScriptWorld world) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (hwnd_ == nullptr || !web_view_) return gone();
  return web_view_->evaluate_script(script, world);
}

Status WinWindow::zoom(Zoom how) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (hwnd_ == nullptr || !web_view_) return gone();
  return web_view_->zoom(how);
}

Status WinWindow::click_web_notification(uint64_t id) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (hwnd_ == nullptr || !web_view_) return gone();
  return web_view_->click_notification(id);
}

Result<double> WinWindow::zoom_level() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (hwnd_ == nullptr || !web_view_) return gone();
  return web_view_->zoom_factor();
}

Status WinWindow::set_zoom_level(double level) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (hwnd_ == nullptr || !web_view_) return gone();
  return web_view_->set_zoom_factor(level);
}

Result<WindowBounds> WinWindow::bounds() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (hwnd_ == nullptr) return gone();
  // The window's rectangle with its frame (undecorated, the frame's invisible borders), as
  // SetWindowPos takes it.
  RECT rect{};
  if (!GetWindowRect(hwnd_, &rect)) return fail_last("window bounds");
  return WindowBounds{ScreenPoint{rect.left, rect.top}, rect.right - rect.left, rect.bottom - rect.top,
                      IsZoomed(hwnd_) != FALSE};
}

Status WinWindow::set_bounds(const WindowBounds& bounds) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (hwnd_ == nullptr) return gone();
  const bool visible = IsWindowVisible(hwnd_) != FALSE;
  // The rectangle is the restored window's: a shown window is restored first. A hidden one is not
  // shown by any of this; it is maximised when it is next shown.
  if (visible && (IsZoomed(hwnd_) || IsIconic(hwnd_))) ShowWindow(hwnd_, SW_RESTORE);
  UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
  if (!bounds.position) flags |= SWP_NOMOVE;
  const ScreenPoint at = bounds.position.value_or(ScreenPoint{});
  if (!SetWindowPos(hwnd_, nullptr, at.x, at.y, std::max(1, bounds.width), std::max(1, bounds.height), flags))
    return fail_last("window bounds");
  if (visible) {
    if (bounds.maximized) ShowWindow(hwnd_, SW_MAXIMIZE);
  } else {
    maximize_on_show_ = bounds.maximized;
  }
  return ok();
}

void WinWindow::clear_browsing_data(std::function<void(Status)> done) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (hwnd_ == nullptr || !web_view_) return done(gone());
  web_view_->clear_browsing_data(std::move(done));
}

void WinWindow::list_cookies(std::function<void(Result<std::vector<WebViewCookie>>)> done) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (hwnd_ == nullptr || !web_view_) return done(gone());
  web_view_->list_cookies(std::move(done));
}

void WinWindow::add_cookies(std::vector<WebViewCookie> cookies, std::function<void(CookieStatuses)> done) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (hwnd_ == nullptr || !web_view_) return done(fail("CoreWebView2", gone().error()));
  web_view_->add_cookies(std::move(cookies), std::move(done));
}

void WinWindow::delete_cookie(const WebViewCookie& cookie, std::function<void(Status)> done) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (hwnd_ == nullptr || !web_view_) return done(gone());
  web_view_->delete_cookie(cookie, std::move(done));
}

}  // namespace lumaro::shell::win
