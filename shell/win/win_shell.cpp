#include "shell/win/win_shell.h"

#include <bcrypt.h>
#include <commctrl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/log.h"
#include "base/paths.h"
#include "base/single_instance.h"
#include "base/wide.h"

namespace lumaro::shell {

Result<int> run_application(AppBuilder builder, ShellContext context) {
  // Every worker thread has been joined by the time run() returns, so nothing refers to the
  // application object any more when it goes.
  auto app = std::make_unique<win::WinShellApp>(std::move(builder), std::move(context));
  return app->run();
}

namespace win {
namespace {

// 32 random bytes in hexadecimal from the system's generator.
std::string random_secret() {
  unsigned char bytes[32];
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    return {};
  std::string text;
  char hex[3];
  for (unsigned char byte : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", byte);
    text += hex;
  }
  return text;
}

}  // namespace

namespace {

std::string shell_execute_cause(INT_PTR result) {
  // ShellExecute answers a failure with a number of its own below 33; most are Win32 error codes,
  // the rest its SE_ERR_ values.
  switch (result) {
    case 0:
    case SE_ERR_OOM:
      return "out of memory";
    case SE_ERR_NOASSOC:
      return "no application is set to open it";
    case SE_ERR_ASSOCINCOMPLETE:
    case SE_ERR_DDEFAIL:
    case SE_ERR_DDEBUSY:
    case SE_ERR_DDETIMEOUT:
      return "its application did not take it (error " + std::to_string(result) + ")";
    default: {
      const std::string text = windows_system_error_text(static_cast<unsigned long>(result));
      return text.empty() ? "error " + std::to_string(result) : text;
    }
  }
}

}  // namespace

std::string hresult_cause(HRESULT hr) {
  // The system's message table holds the texts of HRESULTs as well as those of Win32 errors; the
  // number says which one it was where the text is vague or missing.
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  const std::string text = windows_system_error_text(static_cast<unsigned long>(hr));
  if (text.empty()) return std::string("error ") + code;
  return text + " (" + code + ")";
}

std::string take_string(LPWSTR text) {
  if (text == nullptr) return {};
  std::string result = narrow(text);
  CoTaskMemFree(text);
  return result;
}

HWND create_hidden_top_level_window(const wchar_t* name, WNDPROC proc, void* self) {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = proc;
  window_class.hInstance = instance;
  window_class.lpszClassName = name;
  RegisterClassExW(&window_class);
  return CreateWindowExW(WS_EX_TOOLWINDOW, name, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance, self);
}

Result<UniqueIcon> decode_window_icon(std::string_view png, int size) {
  if (png.empty()) return fail("default window icon", "none was built in");
  // Windows reads PNG-compressed icon images itself (an icon resource may hold one).
  HICON icon =
      CreateIconFromResourceEx(reinterpret_cast<PBYTE>(const_cast<char*>(png.data())),
                               static_cast<DWORD>(png.size()), TRUE, 0x00030000, size, size, LR_DEFAULTCOLOR);
  if (icon == nullptr) return fail_last("default window icon");
  return UniqueIcon(icon);
}

IconSizes icon_sizes(UINT dpi) {
  // The metrics scale with the DPI, rounded as Windows rounds them; 16 and 32 pixels at 96 DPI
  // where a system does not answer for a DPI.
  const UINT at = dpi != 0 ? dpi : USER_DEFAULT_SCREEN_DPI;
  IconSizes sizes{GetSystemMetricsForDpi(SM_CXSMICON, at), GetSystemMetricsForDpi(SM_CXICON, at)};
  if (sizes.small <= 0) sizes.small = MulDiv(16, static_cast<int>(at), USER_DEFAULT_SCREEN_DPI);
  if (sizes.large <= 0) sizes.large = MulDiv(32, static_cast<int>(at), USER_DEFAULT_SCREEN_DPI);
  return sizes;
}

Result<IconPair> decode_icon_pair(std::string_view png, UINT dpi) {
  const IconSizes sizes = icon_sizes(dpi);
  UniqueIcon small = LUMARO_TRY(decode_window_icon(png, sizes.small));
  UniqueIcon large = LUMARO_TRY(decode_window_icon(png, sizes.large));
  return IconPair{std::move(small), std::move(large), dpi};
}

WinShellApp::WinShellApp(AppBuilder builder, ShellContext context)
    : builder_(std::move(builder)), context_(std::move(context)), proxy_(std::make_shared<LoopProxy>()) {}

WinShellApp::~WinShellApp() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  tray_.reset();
  windows_.clear();
  session_window_.reset();
  if (message_window_ != nullptr) DestroyWindow(message_window_);
  // Last of all: every save of this copy is over, so the next copy may start.
  instance_mutex_.reset();
}

LRESULT CALLBACK WinShellApp::message_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<WinShellApp*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self != nullptr) {
    if (message == self->wake_message_) {
      self->proxy_->run_pending();
      return 0;
    }
    if (message == self->show_message_) {
      // Another start of the program, which ends as soon as it hears 1; the command is the message's
      // first parameter (an unknown one is a show).
      if (!self->setup_done_ || self->loop_ended_) return 0;
      const auto command = static_cast<InstanceCommand>(wparam);
      const bool known = command == InstanceCommand::toggle || command == InstanceCommand::quit;
      if (self->builder_.second_instance)
        self->builder_.second_instance(*self, known ? command : InstanceCommand::show);
      return 1;
    }
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

LRESULT CALLBACK WinShellApp::session_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<WinShellApp*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self != nullptr) {
    if (message == WM_QUERYENDSESSION) {
      // The text Windows shows while the program holds the log-off up; the session may end.
      ShutdownBlockReasonCreate(hwnd, L"Saving your session");
      return TRUE;
    }
    if (message == WM_ENDSESSION) {
      // FALSE: the end of the session was called off, and the program carries on.
      if (wparam != FALSE) self->end_session();
      ShutdownBlockReasonDestroy(hwnd);
      return 0;
    }
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

void WinShellApp::end_session() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  handle_exit_request(0);
  // Windows may end the process as soon as this message is answered, and the exit sequence still
  // needs this thread (the cookies are listed here): the loop turns here until the sequence has
  // asked for the exit, which then ends the loop as usual.
  const auto deadline = std::chrono::steady_clock::now() + kEndSessionLimit;
  while (!quitting_ && !loop_ended_) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left.count()), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
    MSG message;
    while (!quitting_ && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        // It belongs to the main loop, which ends on it.
        PostQuitMessage(static_cast<int>(message.wParam));
        return;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
}

bool WinShellApp::claim_instance() {
  auto claim = lumaro::claim_instance_mutex(context_.identifier, show_message_, kShowAnswerLimit,
                                            instance_command(arguments()));
  if (auto* first = std::get_if<FirstInstance>(&claim)) {
    // A mutex that cannot be made does not keep the program from starting.
    if (first->mutex_error)
      log_line("[lumaro] instance mutex: " + hresult_cause(HRESULT_FROM_WIN32(*first->mutex_error)));
    instance_mutex_ = std::move(first->mutex);
    return true;
  }
  if (std::holds_alternative<ShownElsewhere>(claim)) {
    gave_way_code_ = 0;
    return false;
  }
  log_line("[lumaro] reach the running copy: " + std::get<RunningElsewhere>(claim).cause);
  gave_way_code_ = kAlreadyRunningExitCode;
  const std::wstring text = widen(context_.product_name + " is already running, but it does not answer.");
  MessageBoxW(nullptr, text.c_str(), widen(context_.product_name).c_str(), MB_OK | MB_ICONINFORMATION);
  return false;
}

Result<int> WinShellApp::run() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  wake_message_ = RegisterWindowMessageW(L"lumaro.run-posted");
  show_message_ = RegisterWindowMessageW(instance_message_name(context_.identifier).c_str());
  if (wake_message_ == 0 || show_message_ == 0) return fail_last("build application");
  // Per-monitor DPI awareness, in case the manifest did not set it already (it fails then, harmlessly).
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  if (const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); FAILED(com))
    return fail("build application", "initialise COM: " + hresult_cause(com));

  if (!claim_instance()) {
    CoUninitialize();
    return *gave_way_code_;
  }

  // Windows asks every top-level window at log-off and shutdown, so one is kept for it. It comes
  // first: once the message-only window exists, which a second start looks for, the end of the
  // session is heard.
  session_window_.reset(create_hidden_top_level_window(kSessionWindowClass, &session_proc, this));
  if (!session_window_) return fail_last("build application");

  const std::wstring window_class = instance_window_class(context_.identifier);
  WNDCLASSEXW message_class{};
  message_class.cbSize = sizeof message_class;
  message_class.lpfnWndProc = &message_proc;
  message_class.hInstance = instance;
  message_class.lpszClassName = window_class.c_str();
  RegisterClassExW(&message_class);
  message_window_ =
      CreateWindowExW(0, window_class.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, this);
  if (message_window_ == nullptr) return fail_last("build application");
  proxy_->attach(*this,
                 [weak = std::weak_ptr<LoopProxy>(proxy_), hwnd = message_window_, wake = wake_message_] {
                   if (weak.lock()) PostMessageW(hwnd, wake, 0, 0);
                 });

  channel_secret_ = random_secret();
  if (auto icons = decode_icon_pair(context_.default_window_icon_png, GetDpiForSystem())) {
    icons_ = std::move(*icons);
  } else {
    icon_error_ = icons.error();
  }

  setup_done_ = true;
  if (builder_.setup) {
    auto status = builder_.setup(*this);
    if (!status) {
      setup_error_ = status.error();
      quitting_ = true;
      PostQuitMessage(0);
    }
  }
  if (!setup_error_ && builder_.network_changed) {
    // Windows reports changes of the network through COM events the program does not need: the
    // retry schedule covers a network that comes back.
    builder_.network_changed(*this, true);
  }

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  loop_ended_ = true;

  // Shutdown, in this order: posts fail from now on and queued tasks are dropped, which wakes
  // every worker waiting for the UI thread; the program releases what else its workers wait for;
  // then every worker is joined, so none can outlive the windows and the application.
  proxy_->close();
  if (setup_done_ && !setup_error_ && builder_.loop_ended) builder_.loop_ended(*this);
  proxy_->join_workers();

  tray_.reset();
  for (auto& window : windows_) window->destroy();
  windows_.clear();
  CoUninitialize();
  if (setup_error_) return fail("Failed to setup app", *setup_error_);
  return exit_code_;
}

void WinShellApp::handle_exit_request(int code) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (loop_ended_ || quitting_) return;
  ExitRequest request{code, false};
  if (builder_.exit_requested) builder_.exit_requested(*this, request);
  if (request.prevent_exit) return;
  exit_code_ = request.code;
  quitting_ = true;
  PostQuitMessage(exit_code_);
}

void WinShellApp::request_exit(int code) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  handle_exit_request(code);
}

Result<Window*> WinShellApp::create_window(WindowOptions options) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (!proxy_->on_ui_thread()) return fail("create window", "not on the UI thread");
  if (window(options.label) != nullptr)
    return fail("create window", "a window labelled `" + options.label + "` already exists");
  auto created = std::make_unique<WinWindow>(*this, std::move(options));
  LUMARO_TRY(created->create());
  Window* result = created.get();
  windows_.push_back(std::move(created));
  return result;
}

Window* WinShellApp::window(std::string_view label) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  for (auto& window : windows_) {
    if (!window->destroyed() && window->label() == label) return window.get();
  }
  return nullptr;
}

std::vector<Window*> WinShellApp::windows() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  std::vector<Window*> result;
  for (auto& window : windows_) {
    if (!window->destroyed()) result.push_back(window.get());
  }
  return result;
}

Status WinShellApp::notify(Notification notification) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  // A balloon of the tray icon is the one notification a plain Win32 program has without a
  // registered AppUserModelID; it has no buttons, so actions are never offered.
  if (!tray_) return fail("notify", "no tray icon");
  std::function<void()> on_click;
  if (notification.clickable && notification.on_action) {
    on_click = [on_action = std::move(notification.on_action)] {
      on_action(std::string(Notification::kDefaultAction));
    };
  }
  return tray_->balloon(notification.title, notification.body, std::move(notification.key),
                        std::move(on_click));
}

Status WinShellApp::withdraw_notification(std::string_view key) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  return tray_ ? tray_->withdraw_balloon(key) : ok();
}

Status WinShellApp::open_url(const std::string& url) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (!is_openable_url(url)) return fail("open", "scheme not allowed");
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) return fail("open", shell_execute_cause(result));
  return ok();
}

Status WinShellApp::create_tray(TrayOptions options) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (!icons_.small) return fail(icon_error_.value_or("default window icon"));
  if (tray_) return fail("create tray", "a tray icon exists already");
  tray_ = LUMARO_TRY(WinTray::create(std::move(options), std::string(context_.default_window_icon_png)));
  return ok();
}

Status WinShellApp::set_tray_menu(std::string_view id, TrayMenu menu) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (!tray_ || tray_->id() != id) return ok();
  return tray_->set_menu(std::move(menu));
}

Status WinShellApp::set_tray_visible(std::string_view id, bool visible) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (!tray_ || tray_->id() != id) return fail("tray icon", "no tray icon " + std::string(id));
  return tray_->set_visible(visible);
}

bool WinShellApp::tray_shown() const {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  return tray_ && tray_->shown();
}

namespace {

BOOL CALLBACK collect_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (GetMonitorInfoW(monitor, &info)) {
    const RECT& work = info.rcWork;
    reinterpret_cast<std::vector<Monitor>*>(data)->push_back(
        {ScreenRect{work.left, work.top, work.right - work.left, work.bottom - work.top},
         (info.dwFlags & MONITORINFOF_PRIMARY) != 0});
  }
  return TRUE;
}

}  // namespace

Result<std::vector<Monitor>> WinShellApp::monitors() {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  std::vector<Monitor> found;
  if (!EnumDisplayMonitors(nullptr, nullptr, &collect_monitor, reinterpret_cast<LPARAM>(&found)))
    return fail_last("monitors");
  return found;
}

Status WinShellApp::ask(Question question, std::function<void(std::optional<bool> accepted)> done) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  // Answered once: a box that never ran (the loop ended first) answers with nothing.
  struct Once {
    std::function<void(std::optional<bool>)> done;
    ~Once() {
      if (done) done(std::nullopt);
    }
  };
  auto once = std::make_shared<Once>(std::move(done));
  // The box waits for the user in a loop of its own, from the loop's next turn, as show_message's.
  return proxy_->post([question = std::move(question), once](App&) {
    // Windows marks a button's mnemonic with '&'.
    auto label = [](std::string text) {
      std::ranges::replace(text, '_', '&');
      return widen(text);
    };
    constexpr int kAccept = 100, kDecline = 101;
    const std::wstring title = widen(question.title), text = widen(question.text);
    const std::wstring accept = label(question.accept), decline = label(question.decline);
    const TASKDIALOG_BUTTON buttons[] = {{kAccept, accept.c_str()}, {kDecline, decline.c_str()}};
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof config;
    config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
    config.pszWindowTitle = title.c_str();
    config.pszMainIcon = TD_INFORMATION_ICON;
    config.pszContent = text.c_str();
    config.cButtons = 2;
    config.pButtons = buttons;
    config.nDefaultButton = kDecline;
    // The task dialog is in version 6 of the common controls only, which the program's manifest
    // asks for; without it, a Yes/No box asks the same.
    using TaskDialogFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);
    static const HMODULE controls = LoadLibraryW(L"comctl32.dll");  // kept for the process's life
    auto task_dialog = reinterpret_cast<TaskDialogFn>(reinterpret_cast<void*>(
        controls != nullptr ? GetProcAddress(controls, "TaskDialogIndirect") : nullptr));
    int chosen = 0;
    std::optional<bool> answer;
    if (task_dialog != nullptr) {
      if (SUCCEEDED(task_dialog(&config, &chosen, nullptr, nullptr)) &&
          (chosen == kAccept || chosen == kDecline))
        answer = chosen == kAccept;
    } else {
      chosen = MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
      if (chosen == IDYES || chosen == IDNO) answer = chosen == IDYES;
    }
    if (auto done = std::exchange(once->done, nullptr)) done(answer);
  });
}

Status WinShellApp::show_message(const std::string& title, const std::string& text) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  // MessageBoxW waits for the user; the caller must not. The box runs from the loop's next turn,
  // without an owner window: update messages may come while the main window is hidden.
  return proxy_->post([title, text](App&) {
    MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(), MB_OK | MB_ICONINFORMATION);
  });
}

Result<std::filesystem::path> WinShellApp::app_data_dir() const {
  return lumaro::app_data_dir(context_.identifier, process_env());
}

std::filesystem::path WinShellApp::downloads_dir() const { return lumaro::downloads_dir(process_env()); }

}  // namespace win
}  // namespace lumaro::shell
