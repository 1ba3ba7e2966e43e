// The Windows backend under a real message loop (wine in CI): the loop proxy, the undecorated
// window and its hit testing, the panel shown without the WebView2 Runtime, the tray icon and its
// menu, the single instance between two processes, and the end of the user's session as Windows
// announces it to another process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/single_instance.h"
#include "base/wide.h"
#include "shell/shell.h"
#include "shell/win/win_shell.h"

namespace lumaro::shell::win {
namespace {

using namespace std::chrono_literals;

// The window icon the build renders, as the program embeds it.
const std::string& window_icon_png() {
  // The file is read once, on the first call, and the returned reference stays valid until the
  // program ends. A file that cannot be opened gives an empty string here, not an error, so a
  // wrong path shows up only in the tests that use the icon.
  static const std::string png = [] {
    // Binary mode matters: in text mode Windows turns CR LF into LF and takes byte 0x1A for the
    // end of the file, and a PNG has both in its signature.
    std::ifstream file(LUMARO_TEST_WINDOW_ICON, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }();
  return png;
}

// Only the identifier differs between runs. The product name is part of what the tests check: the
// panel shown without the Runtime must contain "Shell Test".
ShellContext test_context(const std::string& identifier) {
  ShellContext context;
  context.default_window_icon_png = window_icon_png();
  context.product_name = "Shell Test";
  context.version = "1.0.0";
  context.identifier = identifier;
  context.arguments = {"win_shell_tests.exe"};
  return context;
}

// A unique identifier per test, so that no two runs share the single-instance mutex.
std::string unique_identifier(const char* name) {
  // The name keeps the tests of one process apart, the process id keeps apart two test programs
  // that run at the same time, such as "app.lumaro.test.loop.1234" and
  // "app.lumaro.test.loop.5678".
  return std::string("app.lumaro.test.") + name + "." + std::to_string(GetCurrentProcessId());
}

// Runs `check` on the UI thread every 20 ms until it returns true or `limit` passes, then runs
// `then` with the outcome. One at a time per thread.
thread_local std::function<void()> tick;
// Returns at once; the checks come from a timer with no window, so they need a message loop on
// this thread. Whatever the two functions refer to must therefore outlive the caller, which is why
// the tests keep their results in the test body and not in setup. A second call replaces the
// stored closure, so a new poll may start only when the last one has finished.
void poll_until(std::function<bool()> check, std::chrono::milliseconds limit,
                std::function<void(bool)> then) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  static thread_local UINT_PTR timer = 0;
  // The closure goes into a variable of the thread because a timer callback is a plain function
  // pointer and cannot capture anything.
  tick = [check = std::move(check), then = std::move(then), deadline] {
    const bool done = check();
    // The check runs before the clock is read, so it gets at least one try even when the limit has
    // already passed, and a success on the last tick still counts as a success.
    if (!done && std::chrono::steady_clock::now() < deadline) return;
    // The timer is stopped before the outcome is handed on: the callback may start a new poll,
    // whose timer id overwrites this one, or turn a loop of its own in which the old timer would
    // fire again.
    KillTimer(nullptr, timer);
    // Works on a copy because the callback may call poll_until again, which assigns to tick and so
    // destroys this closure along with its own copy of the callback. After the call nothing
    // captured is touched.
    auto finish = then;
    finish(done);
  };
  // With no window, Windows picks the id and returns it. Every loop of the thread that dispatches
  // messages runs the callback, also the inner loop of an open menu or a message box, and that is
  // how a check can close the very menu that blocks the code that opened it.
  timer = SetTimer(nullptr, 0, 20, [](HWND, UINT, UINT_PTR, DWORD) {
    if (tick) tick();
  });
}

// Whether a popup menu of this thread is open: menus are windows of the class "#32768".
bool menu_open() {
  bool found = false;
  // Looks at the windows of this thread only, so a menu that another program has open on the same
  // desktop does not count.
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND hwnd, LPARAM data) -> BOOL {
        wchar_t name[16] = {};
        GetClassNameW(hwnd, name, 16);
        // The window must be visible as well as of the menu class; the enumeration goes on past
        // every other window. The 16 characters cut a longer class name short, but such a name
        // still has 15 characters and cannot equal the six of the menu class.
        if (std::wstring_view(name) != L"#32768" || !IsWindowVisible(hwnd)) return TRUE;
        *reinterpret_cast<bool*>(data) = true;
        // Ends the enumeration at the first match, since one open menu answers the question.
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

std::wstring window_text(HWND hwnd) {
  // Text beyond 511 characters is cut off. When there is no text, or the call fails, the zeroed
  // buffer gives an empty string. The text of a control can be read this way only within its own
  // process, which holds for the panel and the message boxes here.
  wchar_t text[512] = {};
  GetWindowTextW(hwnd, text, 512);
  return text;
}

TEST(WinHitTest, AnswersForEdgesCornersAndTheChromeBar) {
  struct Case {
    const char* name;
    HitGeometry geometry;
    POINT point;
    LRESULT expected;
  };
  // The bar is 28 high and leaves 184 at its right end to the page's buttons. In a window 800 wide
  // the buttons begin at 800 - 184 = 616, so x = 615 still drags the window; row 27 is the bar's
  // last and row 28 belongs to the page.
  const DragStrip strip{28, 184};
  const HitGeometry plain{800, 600, 1.0, 1.0, true, false, strip};
  // Each variant is a copy of the plain geometry with one field changed, so a case that fails
  // points at the handling of that field.
  HitGeometry maximized = plain;
  maximized.maximized = true;
  HitGeometry fixed = plain;
  fixed.resizable = false;
  HitGeometry zoomed = plain;
  // The strip is measured in the page's units and grows with the zoom: 28 * 1.5 = 42 makes y = 40
  // part of the bar, and 184 * 1.5 = 276 moves the start of the buttons to 524, so x = 600 falls
  // on them.
  zoomed.zoom = 1.5;
  // At a scale of 2 the bar is 56 high, so y = 50 still drags, and the border is wider as well: x
  // = 9 resizes. The width and height are already in physical pixels and are not scaled again.
  HitGeometry high_dpi{1600, 1200, 2.0, 1.0, true, false, strip};
  const Case cases[] = {
      {"left edge", plain, {0, 300}, HTLEFT},
      {"right edge", plain, {799, 300}, HTRIGHT},
      {"top edge", plain, {400, 0}, HTTOP},
      {"bottom edge", plain, {400, 599}, HTBOTTOM},
      {"top-left corner", plain, {2, 2}, HTTOPLEFT},
      {"top-left corner, along the top", plain, {8, 1}, HTTOPLEFT},
      {"top-right corner", plain, {795, 8}, HTTOPRIGHT},
      {"bottom-left corner", plain, {1, 595}, HTBOTTOMLEFT},
      {"bottom-right corner", plain, {799, 599}, HTBOTTOMRIGHT},
      {"chrome bar", plain, {300, 10}, HTCAPTION},
      {"chrome bar's last row", plain, {300, 27}, HTCAPTION},
      {"below the chrome bar", plain, {300, 28}, HTCLIENT},
      {"the bar's buttons", plain, {700, 10}, HTCLIENT},
      {"just left of the buttons", plain, {615, 10}, HTCAPTION},
      {"page", plain, {400, 300}, HTCLIENT},
      {"outside", plain, {800, 300}, HTNOWHERE},
      {"maximised: no edges", maximized, {0, 300}, HTCLIENT},
      {"maximised: bar reaches the top", maximized, {300, 0}, HTCAPTION},
      {"fixed size: no edges", fixed, {400, 0}, HTCAPTION},
      {"zoomed page: taller bar", zoomed, {300, 40}, HTCAPTION},
      {"zoomed page: wider buttons", zoomed, {600, 10}, HTCLIENT},
      {"200%: wider border", high_dpi, {9, 600}, HTLEFT},
      {"200%: taller bar", high_dpi, {600, 50}, HTCAPTION},
  };
  // The expectation does not stop the loop, so one run reports every case that fails, each by its
  // name.
  for (const Case& c : cases) {
    EXPECT_EQ(hit_test(c.geometry, c.point), c.expected) << c.name;
  }
}

// In the table the position is relative to the monitor's own corner, not to the desktop: a monitor
// whose top is -1080 with a work area from -1040 expects y = 40. The area, in contrast, is in
// desktop coordinates.
TEST(WinMaximize, FillsTheWorkAreaOfTheWindowsOwnMonitorOnEveryLayout) {
  struct Case {
    const char* name;
    RECT monitor, work;
    SIZE primary;
    AutoHideEdges auto_hide;
    MaximizedPlacement expected;
  };
  // The primary monitor's size matters where the area fills a whole larger monitor: the 2560 by
  // 1440 one expects 1920 by 1080, which Windows then enlarges. With a taskbar of its own the same
  // monitor expects its real size, 2560 by 1392.
  const SIZE hd{1920, 1080};
  const Case cases[] = {
      {"primary, taskbar at the bottom",
       {0, 0, 1920, 1080},
       {0, 0, 1920, 1040},
       hd,
       {},
       {{0, 0, 1920, 1040}, {0, 0}, {1920, 1040}}},
      {"primary, taskbar on the left",
       {0, 0, 1920, 1080},
       {62, 0, 1920, 1080},
       hd,
       {},
       {{62, 0, 1920, 1080}, {62, 0}, {1858, 1080}}},
      // A size that covers the primary monitor is grown by how much larger this one is.
      {"larger secondary right of the primary, no taskbar",
       {1920, 0, 4480, 1440},
       {1920, 0, 4480, 1440},
       hd,
       {},
       {{1920, 0, 4480, 1440}, {0, 0}, {1920, 1080}}},
      {"larger secondary with a taskbar of its own",
       {1920, 0, 4480, 1440},
       {1920, 0, 4480, 1392},
       hd,
       {},
       {{1920, 0, 4480, 1392}, {0, 0}, {2560, 1392}}},
      {"smaller secondary left of the primary",
       {-1280, 0, 0, 1024},
       {-1280, 0, 0, 984},
       hd,
       {},
       {{-1280, 0, 0, 984}, {0, 0}, {1280, 984}}},
      {"secondary above the primary, taskbar at its top",
       {0, -1080, 1920, 0},
       {0, -1040, 1920, 0},
       hd,
       {},
       {{0, -1040, 1920, 0}, {0, 40}, {1920, 1040}}},
      {"secondary as large as the primary, left and above",
       {-1920, -300, 0, 780},
       {-1920, -300, 0, 740},
       hd,
       {},
       {{-1920, -300, 0, 740}, {0, 0}, {1920, 1040}}},
      // An auto-hide taskbar leaves the work area whole; one pixel stays free on its edge.
      {"auto-hide taskbar at the bottom",
       {0, 0, 1920, 1080},
       {0, 0, 1920, 1080},
       hd,
       {.bottom = true},
       {{0, 0, 1920, 1079}, {0, 0}, {1920, 1079}}},
      {"auto-hide taskbar on the left",
       {0, 0, 1920, 1080},
       {0, 0, 1920, 1080},
       hd,
       {.left = true},
       {{1, 0, 1920, 1080}, {1, 0}, {1919, 1080}}},
      {"auto-hide taskbar at the top of a secondary left of the primary",
       {-1280, 0, 0, 1024},
       {-1280, 0, 0, 1024},
       hd,
       {.top = true},
       {{-1280, 1, 0, 1024}, {0, 1}, {1280, 1023}}},
      {"auto-hide taskbar on the right of a larger secondary",
       {1920, 0, 4480, 1440},
       {1920, 0, 4480, 1440},
       hd,
       {.right = true},
       {{1920, 0, 4479, 1440}, {0, 0}, {2559, 1440}}},
  };
  for (const Case& c : cases) {
    // An auto-hide edge takes one pixel off the area, and position and size follow from that: on
    // the left the area starts at 1, the position is 1 and the width 1920 - 1 = 1919; on the right
    // of the larger monitor the area ends at 4479 and the width is 2559.
    const MaximizedPlacement got = maximized_placement(c.monitor, c.work, c.primary, c.auto_hide);
    // The values are compared as a whole and printed field by field, so that a failure shows which
    // of area, position and size is off.
    EXPECT_TRUE(got == c.expected) << c.name << ": area " << got.area.left << "," << got.area.top << " "
                                   << got.area.right << "," << got.area.bottom << ", position "
                                   << got.max_position.x << "," << got.max_position.y << ", size "
                                   << got.max_size.x << "," << got.max_size.y;
  }
}

TEST(WinIcons, SizesFollowTheDpiAndTheMenuOpensAtTheAnchorTheTaskbarGives) {
  struct SizeCase {
    UINT dpi;
    IconSizes expected;
  };
  // Both sizes grow with the DPI from 16 and 32 at 96: at 120 they are 16 * 120 / 96 = 20 and 32 *
  // 120 / 96 = 40. A DPI of 0 must give the sizes for 96, not icons of size zero.
  const SizeCase sizes[] = {{96, {16, 32}}, {120, {20, 40}}, {144, {24, 48}}, {192, {32, 64}}, {0, {16, 32}}};
  for (const SizeCase& c : sizes) EXPECT_EQ(icon_sizes(c.dpi), c.expected) << c.dpi;

  struct AnchorCase {
    int x, y;
  };
  // Signed: a monitor left of or above the primary one has negative coordinates.
  const AnchorCase anchors[] = {{1900, 1060}, {-40, 1000}, {1200, -20}, {0, 0}};
  for (const AnchorCase& c : anchors) {
    // The message packs x into the low word and y into the high word, 16 bits each. The cast turns
    // -40 into 65496, so the code under test has to widen each half with its sign to get -40 back;
    // read as unsigned, the menu would open far off to the right.
    const POINT at = tray_menu_anchor(MAKEWPARAM(static_cast<WORD>(c.x), static_cast<WORD>(c.y)));
    EXPECT_EQ(at.x, c.x);
    EXPECT_EQ(at.y, c.y);
  }
}

TEST(WinLoop, RunsWorkerPostsOnTheUiThreadAndRefusesThemOnceTheLoopHasEnded) {
  // The proxy is held outside setup so that it outlives the run: the last part of the test posts
  // through it when the loop and the App are gone.
  std::shared_ptr<AppProxy> proxy;
  std::thread::id ui_thread, ran_on;
  std::atomic<bool> worker_done{false};
  // A plain bool is enough, although the worker writes it: the worker is joined before
  // run_application returns, and the test reads it after that.
  bool stopped_waiting = false;
  AppBuilder builder;
  builder.setup = [&](App& app) -> Status {
    proxy = app.proxy();
    ui_thread = std::this_thread::get_id();
    EXPECT_TRUE(proxy->on_ui_thread());
    // Setup returns what spawn returned, so a thread that could not be started ends the run with
    // an error. The worker captures a proxy of its own and does not rely on the variable in the
    // test.
    return proxy->spawn("poster", [&, proxy = app.proxy()] {
      EXPECT_FALSE(proxy->on_ui_thread());
      auto posted = proxy->post([&](App& app) {
        // Written in the posted task and compared after the run with the thread that ran setup,
        // which shows that the post changed threads and did not run in the worker.
        ran_on = std::this_thread::get_id();
        app.request_exit(7);
      });
      EXPECT_TRUE(posted.has_value());
      // Joined at exit: the wait ends when the application shuts down.
      stopped_waiting = !proxy->wait_for(60s);
      worker_done = true;
    });
  };
  auto code = run_application(std::move(builder), test_context(unique_identifier("loop")));
  ASSERT_TRUE(code.has_value()) << code.error();
  // The code given to request_exit inside the posted task comes back as the result of the run, so
  // 7 also proves that the task ran.
  EXPECT_EQ(*code, 7);
  EXPECT_EQ(ran_on, ui_thread);
  EXPECT_TRUE(worker_done);
  EXPECT_TRUE(stopped_waiting);
  // The task must be refused, not dropped in silence or kept for later; if it did run, it would
  // fail the test by itself.
  auto late = proxy->post([](App&) { ADD_FAILURE() << "ran after the loop"; });
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "post: event loop has ended");
  EXPECT_FALSE(proxy->spawn("late", [] {}).has_value());
}

TEST(WinLoop, SetupErrorEndsTheProgram) {
  AppBuilder builder;
  // Shows how the message is put together: fail joins its two parts to "tray: no icon", and
  // run_application puts "Failed to setup app: " in front of it.
  builder.setup = [](App&) -> Status { return fail("tray", "no icon"); };
  auto code = run_application(std::move(builder), test_context(unique_identifier("setup")));
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error(), "Failed to setup app: tray: no icon");
}

// The window of an application whose web view cannot start: wine has no WebView2 Runtime, and the
// test program has no loader beside it either.
TEST(WinWindow, WorksWithoutTheRuntimeAndExplainsWhatIsMissing) {
  // The work is done in callbacks while the loop runs, and the results are kept here and checked
  // after the run. The ASSERT macros return from a void function, so they cannot be used in setup,
  // which returns a Status.
  Window* window = nullptr;
  HWND hwnd = nullptr;
  std::vector<std::string> events;
  std::optional<Status> navigated;
  std::optional<std::string> cookie_error;
  std::optional<Status> cleared;
  std::wstring panel_text, button_text;
  bool was_visible = false, was_maximized = false, was_hidden = false, close_kept = false;
  bool has_icon = false, tray_shown = false, layered_half = false, opaque_again = false;
  Status notified;
  LRESULT bar_hit = 0, corner_hit = 0;
  RECT maximized_rect{}, work_area{};

  AppBuilder builder;
  // Preventing the close must keep the window alive. The list also counts the requests: exactly
  // one is expected, so neither hiding the window nor the exit may ask for another.
  builder.window_event_handlers.push_back([&](App&, Window&, WindowEvent& event) {
    if (event.kind == WindowEvent::Kind::close_requested) {
      events.push_back("close");
      event.prevent_close = true;
    }
  });
  builder.setup = [&](App& app) -> Status {
    WindowOptions options;
    options.label = "main";
    options.title = "Shell Test Window";
    options.page = "index.html";
    options.width = 640;
    options.height = 480;
    options.decorations = false;
    options.drag_strip = {28, 184};
    auto created = app.create_window(std::move(options));
    if (!created) return std::unexpected(created.error());
    window = *created;
    // This program's own window: the test runs twice at once (with and without the loader), and a
    // search by class and title on the shared desktop may find the other program's.
    hwnd = static_cast<WinWindow*>(window)->hwnd();
    EXPECT_NE(hwnd, nullptr);
    // Asks the window itself for its small icon, so this is true only if an icon was set on the
    // window.
    has_icon = SendMessageW(hwnd, WM_GETICON, ICON_SMALL, 0) != 0;
    TrayOptions tray;
    tray.id = "main";
    tray.tooltip = "Shell Test";
    if (auto made = app.create_tray(std::move(tray)); !made) return made;
    tray_shown = app.tray_shown();
    notified = app.notify("Download finished", "report.pdf");
    // A new window stays hidden until show is called; the poll below waits for the panel's
    // controls while the window is still hidden.
    EXPECT_FALSE(*window->is_visible());
    // The panel is not expected to be there when create_window returns, so the test waits for both
    // of its children, the text and the button. Their texts are copied while they exist.
    poll_until(
        [&] {
          HWND text = FindWindowExW(hwnd, nullptr, L"Static", nullptr);
          HWND button = FindWindowExW(hwnd, nullptr, L"Button", nullptr);
          if (text == nullptr || button == nullptr) return false;
          panel_text = window_text(text);
          button_text = window_text(button);
          return true;
        },
        20s,
        [&, &app = app](bool) {
          // Runs also when the panel never came: the texts then stay empty and fail below, and the
          // exit at the end still keeps the test from hanging. Setup has returned by now, so the
          // code here uses only variables of the test body and the App.
          navigated = window->navigate("https://example.com/");
          // A success would store the word "listed", so the comparison below fails with a readable
          // text. If the callback never ran, the optional stays empty and fails the same check.
          window->list_cookies([&](const Result<std::vector<WebViewCookie>>& listed) {
            cookie_error = listed.has_value() ? "listed" : listed.error();
          });
          window->clear_browsing_data([&](Status status) { cleared = status; });

          EXPECT_TRUE(window->show().has_value());
          // Asks both Windows and the backend, so that a state the backend only believes in does
          // not pass.
          was_visible = IsWindowVisible(hwnd) != FALSE && *window->is_visible();
          RECT client{};
          GetClientRect(hwnd, &client);
          // The right and bottom of a client rectangle lie just outside it, hence the minus one
          // for the corner. The first point is 10 down in the middle of the width, inside the bar
          // and left of its buttons: 320 of 640 is less than 640 - 184 = 456.
          POINT bar{client.right / 2, 10}, corner{client.right - 1, client.bottom - 1};
          // The hit test message carries screen coordinates, so the client points have to be
          // converted first.
          ClientToScreen(hwnd, &bar);
          ClientToScreen(hwnd, &corner);
          bar_hit = SendMessageW(hwnd, WM_NCHITTEST, 0, MAKELPARAM(bar.x, bar.y));
          corner_hit = SendMessageW(hwnd, WM_NCHITTEST, 0, MAKELPARAM(corner.x, corner.y));

          EXPECT_TRUE(window->set_native_opacity(0.5).has_value());
          BYTE alpha = 0;
          DWORD flags = 0;
          // The conditions run from left to right, so alpha and flags are compared only once the
          // call has filled them. Half of 255 is 127.5, and 128 is expected.
          layered_half = (GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_LAYERED) != 0 &&
                         GetLayeredWindowAttributes(hwnd, nullptr, &alpha, &flags) && alpha == 128 &&
                         flags == LWA_ALPHA;
          EXPECT_TRUE(window->set_native_opacity(1.0).has_value());
          // Full opacity must take the layered style away again, not just set alpha to 255.
          opaque_again = (GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_LAYERED) == 0;

          EXPECT_TRUE(window->maximize().has_value());
          was_maximized = IsZoomed(hwnd) != FALSE && *window->is_maximized();
          // Without a frame to hang over the edges, the maximised window must match the work area
          // exactly and leave the taskbar free. SPI_GETWORKAREA gives the work area of the primary
          // monitor.
          GetWindowRect(hwnd, &maximized_rect);
          SystemParametersInfoW(SPI_GETWORKAREA, 0, &work_area, 0);
          EXPECT_TRUE(window->unmaximize().has_value());

          // Sent and not posted: on the same thread the handler has run by the time the call
          // returns, so the next line can test at once whether the window still exists.
          SendMessageW(hwnd, WM_CLOSE, 0, 0);
          close_kept = IsWindow(hwnd) != FALSE;
          EXPECT_TRUE(window->hide().has_value());
          was_hidden = IsWindowVisible(hwnd) == FALSE;
          app.request_exit(0);
        });
    return ok();
  };
  auto code = run_application(std::move(builder), test_context(unique_identifier("window")));
  ASSERT_TRUE(code.has_value()) << code.error();

  EXPECT_NE(panel_text.find(L"Microsoft Edge WebView2 Runtime"), std::wstring::npos) << narrow(panel_text);
  EXPECT_NE(panel_text.find(L"Shell Test"), std::wstring::npos) << narrow(panel_text);
  EXPECT_EQ(button_text, L"Download the WebView2 Runtime");

  // The optional is checked before the Result inside it, and that before its error: reading the
  // error of a Result that holds a value is undefined.
  ASSERT_TRUE(navigated.has_value());
  ASSERT_FALSE(navigated->has_value());
  EXPECT_EQ(navigated->error(), "web view: the Microsoft Edge WebView2 Runtime is not installed");
  EXPECT_EQ(cookie_error, "web view: the Microsoft Edge WebView2 Runtime is not installed");
  ASSERT_TRUE(cleared.has_value());
  EXPECT_FALSE(cleared->has_value());

  EXPECT_TRUE(has_icon);
  EXPECT_TRUE(tray_shown);
  EXPECT_TRUE(notified.has_value()) << notified.error();
  EXPECT_TRUE(was_visible);
  EXPECT_EQ(bar_hit, HTCAPTION);
  EXPECT_EQ(corner_hit, HTBOTTOMRIGHT);
  EXPECT_TRUE(layered_half) << "0.5 is alpha 128 of a layered window";
  EXPECT_TRUE(opaque_again);
  EXPECT_TRUE(was_maximized);
  EXPECT_EQ(maximized_rect.left, work_area.left);
  EXPECT_EQ(maximized_rect.top, work_area.top);
  EXPECT_EQ(maximized_rect.right, work_area.right);
  EXPECT_EQ(maximized_rect.bottom, work_area.bottom);
  EXPECT_EQ(events, std::vector<std::string>{"close"});
  EXPECT_TRUE(close_kept);
  EXPECT_TRUE(was_hidden);
}

// The page covers the whole client area, restored and maximised; the edges still resize: the
// frame's borders outside the client area answer as Windows' frame does, the top edge inside it.
TEST(WinWindow, ThePageCoversTheClientAreaAndTheEdgesStillResize) {
  struct Hit {
    const char* name;
    LRESULT got = 0, expected;
  };
  std::vector<Hit> hits;
  RECT client{}, view{}, maximized_client{}, maximized_view{}, maximized_window{};
  AppBuilder builder;
  builder.setup = [&](App& app) -> Status {
    WindowOptions options;
    options.label = "main";
    options.title = "Frame Test Window";
    options.width = 640;
    options.height = 480;
    options.decorations = false;
    options.drag_strip = {28, 184};
    auto created = app.create_window(std::move(options));
    if (!created) return std::unexpected(created.error());
    auto* window = static_cast<WinWindow*>(*created);
    // All of this runs inside setup, before the loop turns. Messages sent to a window of the same
    // thread go straight to its window procedure, so the hit tests need no loop.
    const HWND hwnd = window->hwnd();
    EXPECT_TRUE(window->show().has_value());
    GetClientRect(hwnd, &client);
    view = window->web_view_bounds_for_tests();
    RECT outer{};
    // The outer rectangle includes the frame's invisible borders, the client origin does not. The
    // side and bottom borders are therefore probed at the outer edges, and the top edge at the
    // origin of the client area.
    GetWindowRect(hwnd, &outer);
    POINT origin{0, 0};
    ClientToScreen(hwnd, &origin);
    const LONG middle_y = (outer.top + outer.bottom) / 2, middle_x = (outer.left + outer.right) / 2;
    // Stores the answer and what was expected together, for the check after the run. Points on the
    // right and bottom take one off, because those edges lie just outside the window.
    auto at = [&](const char* name, LONG x, LONG y, LRESULT expected) {
      hits.push_back({name, SendMessageW(hwnd, WM_NCHITTEST, 0, MAKELPARAM(x, y)), expected});
    };
    at("left border", outer.left, middle_y, HTLEFT);
    at("right border", outer.right - 1, middle_y, HTRIGHT);
    at("bottom border", middle_x, outer.bottom - 1, HTBOTTOM);
    at("bottom-right corner", outer.right - 1, outer.bottom - 1, HTBOTTOMRIGHT);
    at("bottom-left corner", outer.left, outer.bottom - 1, HTBOTTOMLEFT);
    at("top edge", middle_x, origin.y, HTTOP);
    at("top-left corner", origin.x, origin.y, HTTOPLEFT);
    at("chrome bar", middle_x, origin.y + 12, HTCAPTION);
    at("page", middle_x, middle_y, HTCLIENT);

    EXPECT_TRUE(window->maximize().has_value());
    GetClientRect(hwnd, &maximized_client);
    GetWindowRect(hwnd, &maximized_window);
    maximized_view = window->web_view_bounds_for_tests();
    app.request_exit(0);
    return ok();
  };
  auto code = run_application(std::move(builder), test_context(unique_identifier("frame")));
  ASSERT_TRUE(code.has_value()) << code.error();
  auto text = [](const RECT& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + " " + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
  };
  EXPECT_TRUE(EqualRect(&view, &client)) << "view " << text(view) << ", client " << text(client);
  // Two empty rectangles would be equal as well, so the client area must also have a width for the
  // comparison above to mean anything.
  EXPECT_GT(client.right, 0);
  for (const Hit& hit : hits) EXPECT_EQ(hit.got, hit.expected) << hit.name;
  EXPECT_TRUE(EqualRect(&maximized_view, &maximized_client))
      << "view " << text(maximized_view) << ", client " << text(maximized_client);
  // Maximised, the window is all client area: no frame hangs over the work area.
  EXPECT_EQ(maximized_client.right, maximized_window.right - maximized_window.left);
  // A client rectangle starts at 0,0, so its right and bottom are its width and height and can be
  // compared with the size of the whole window.
  EXPECT_EQ(maximized_client.bottom, maximized_window.bottom - maximized_window.top);
}

// What the window memory needs of the backend: the monitors' work areas, bounds applied to the
// hidden window before its first show (maximised on that show) and read back, and the moves and
// resizes reported.
TEST(WinWindow, PlacesItselfReadsItsBoundsAndKnowsTheMonitors) {
  // Starts as an empty list, so that if setup ends early the checks below see no monitors instead
  // of an undefined value.
  Result<std::vector<Monitor>> monitors = std::vector<Monitor>{};
  std::optional<Result<WindowBounds>> placed, restored;
  RECT work_area{};
  bool stayed_hidden = false, shown_maximized = false;
  int bounds_events = 0;

  AppBuilder builder;
  builder.window_event_handlers.push_back([&](App&, Window&, WindowEvent& event) {
    if (event.kind == WindowEvent::Kind::bounds_changed) ++bounds_events;
  });
  builder.setup = [&](App& app) -> Status {
    WindowOptions options;
    options.label = "main";
    options.title = "Bounds Test Window";
    options.decorations = false;
    auto created = app.create_window(std::move(options));
    if (!created) return std::unexpected(created.error());
    Window* window = *created;
    monitors = app.monitors();
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work_area, 0);
    // Set back to zero so that moves and sizes reported while the window was created do not count;
    // the check after the run is about the calls that follow.
    bounds_events = 0;
    EXPECT_TRUE(window->set_bounds(WindowBounds{ScreenPoint{120, 90}, 700, 500, false}).has_value());
    // Read back while the window is still hidden: the bounds must be in force before the first
    // show, and come back unchanged.
    placed = window->bounds();
    // With the maximised flag on a hidden window the state has to be kept for later: the next
    // lines expect it neither visible nor maximised until show is called, and maximised right
    // after.
    EXPECT_TRUE(window->set_bounds(WindowBounds{ScreenPoint{100, 80}, 600, 400, true}).has_value());
    stayed_hidden = !*window->is_visible() && !*window->is_maximized();
    EXPECT_TRUE(window->show().has_value());
    shown_maximized = *window->is_maximized();
    EXPECT_TRUE(window->unmaximize().has_value());
    // After the window is restored, the size given along with the maximised flag must come back,
    // 600 by 400 at 100,80, and not the maximised rectangle.
    restored = window->bounds();
    // The check is true at once, so the exit comes with the first tick. This gives the loop a turn
    // first, and changes reported through it are counted too.
    poll_until([] { return true; }, 1s, [&app = app](bool) { app.request_exit(0); });
    return ok();
  };
  auto code = run_application(std::move(builder), test_context(unique_identifier("bounds")));
  ASSERT_TRUE(code.has_value()) << code.error();

  ASSERT_TRUE(monitors.has_value()) << monitors.error();
  // The test needs a desktop with exactly one monitor, as the work area it compares with is the
  // primary one's.
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_TRUE((*monitors)[0].primary);
  // The work area comes as four edges and is compared as a corner with a width and a height.
  EXPECT_EQ((*monitors)[0].work_area,
            (ScreenRect{work_area.left, work_area.top, work_area.right - work_area.left,
                        work_area.bottom - work_area.top}));
  ASSERT_TRUE(placed && placed->has_value());
  EXPECT_EQ(**placed, (WindowBounds{ScreenPoint{120, 90}, 700, 500, false}));
  EXPECT_GT(bounds_events, 0);
  EXPECT_TRUE(stayed_hidden) << "bounds alone never show the window";
  EXPECT_TRUE(shown_maximized);
  ASSERT_TRUE(restored && restored->has_value());
  EXPECT_EQ(**restored, (WindowBounds{ScreenPoint{100, 80}, 600, 400, false}));
}

TEST(WinTray, AddsTheIconBuildsTheMenuAndReportsClicks) {
  // The last two values of an item say whether it is enabled and whether it is checked. The
  // version line is disabled and must appear greyed, the check item is enabled and ticked.
  const TrayMenu menu = {
      {TrayMenuItem::Kind::item, "show", "Show"},
      {TrayMenuItem::Kind::check, "start-minimized", "Start Minimised", true, true},
      {TrayMenuItem::Kind::separator, "", ""},
      {TrayMenuItem::Kind::item, "version", "Version 1.0.0", false},
      {TrayMenuItem::Kind::item, "quit", "Quit"},
  };
  struct Item {
    std::wstring text;
    UINT state = 0;
  };
  std::vector<Item> built;
  std::vector<TrayIconEvent> icon_events;
  bool shown = false, shown_after_restart = false;
  Status balloon;
  int balloon_clicks = 0;
  AppBuilder builder;
  builder.setup = [&](App& app) -> Status {
    TrayOptions options;
    options.id = "main";
    options.tooltip = "Shell Test";
    options.menu = menu;
    options.on_icon = [&](TrayIconEvent event) { icon_events.push_back(event); };
    // Made directly and not through the App, because the test needs the tray's window and the menu
    // it builds.
    auto tray = WinTray::create(std::move(options), window_icon_png());
    if (!tray) return std::unexpected(tray.error());
    shown = (*tray)->shown();
    HMENU popup = (*tray)->build_menu();
    // Reads the menu back by position, as a separator has no text to look for; each text is copied
    // before the menu is destroyed. The caller owns the menu that build_menu returns.
    for (int i = 0; i < GetMenuItemCount(popup); ++i) {
      wchar_t text[128] = {};
      GetMenuStringW(popup, static_cast<UINT>(i), text, 128, MF_BYPOSITION);
      built.push_back({text, GetMenuState(popup, static_cast<UINT>(i), MF_BYPOSITION)});
    }
    DestroyMenu(popup);
    // A left click, as the taskbar reports it to an icon of version 4.
    SendMessageW((*tray)->hwnd(), WM_APP + 1, 0, MAKELPARAM(NIN_SELECT, 1));
    // Explorer started again: the icon is added anew.
    SendMessageW((*tray)->hwnd(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    shown_after_restart = (*tray)->shown();
    // A click on the balloon runs its handler once; a withdrawn one has none left.
    balloon = (*tray)->balloon("Reminder", "Standup", "web-tag:1", [&] { ++balloon_clicks; });
    // The first click runs the handler and uses it up, the second must find none. The third,
    // further down, comes after the balloon was withdrawn, so only one click in all is counted.
    SendMessageW((*tray)->hwnd(), WM_APP + 1, 0, MAKELPARAM(NIN_BALLOONUSERCLICK, 1));
    SendMessageW((*tray)->hwnd(), WM_APP + 1, 0, MAKELPARAM(NIN_BALLOONUSERCLICK, 1));
    // Each step runs only if the one before it succeeded, so the status checked at the end holds
    // the first error.
    if (balloon) balloon = (*tray)->balloon("Reminder", "Lunch", "web-tag:2", [&] { ++balloon_clicks; });
    if (balloon) balloon = (*tray)->withdraw_balloon("web-tag:2");
    SendMessageW((*tray)->hwnd(), WM_APP + 1, 0, MAKELPARAM(NIN_BALLOONUSERCLICK, 1));
    // Destroys the tray while the App still exists and before the exit is asked for.
    tray->reset();
    app.request_exit(0);
    return ok();
  };
  auto code = run_application(std::move(builder), test_context(unique_identifier("tray")));
  ASSERT_TRUE(code.has_value()) << code.error();
  EXPECT_TRUE(shown);
  EXPECT_TRUE(shown_after_restart);
  EXPECT_TRUE(balloon.has_value()) << balloon.error();
  EXPECT_EQ(balloon_clicks, 1);
  ASSERT_EQ(built.size(), menu.size());
  EXPECT_EQ(built[0].text, L"Show");
  // Only the bits of interest are compared, since the state of a menu item can carry others.
  EXPECT_EQ(built[0].state & (MF_CHECKED | MF_GRAYED), 0u);
  EXPECT_EQ(built[1].text, L"Start Minimised");
  EXPECT_NE(built[1].state & MF_CHECKED, 0u);
  EXPECT_NE(built[2].state & MF_SEPARATOR, 0u);
  EXPECT_EQ(built[3].text, L"Version 1.0.0");
  EXPECT_NE(built[3].state & MF_GRAYED, 0u);
  EXPECT_EQ(built[4].text, L"Quit");
  // Exactly one event: the left click. Neither the new start of the taskbar nor the clicks on the
  // balloon may count as an activation.
  EXPECT_EQ(icon_events, std::vector<TrayIconEvent>{TrayIconEvent::activate});
}

// At logon a busy taskbar refuses NIM_ADD (it times out), and no "TaskbarCreated" comes later:
// the icon is tried again until the taskbar has it. An add that timed out but was taken after all
// is found by NIM_MODIFY and not added twice.
TEST(WinTray, ARefusedIconIsTriedAgainUntilTheTaskbarHasIt) {
  struct Case {
    const char* name;
    int refused_adds;   // the first NIM_ADDs that fail
    bool taken_anyway;  // a refused add is on the taskbar all the same
    int expected_adds;
  };
  const Case cases[] = {
      {"taken at once", 0, false, 1},
      {"refused three times", 3, false, 4},
      {"timed out but taken", 1, true, 1},
  };
  for (const Case& c : cases) {
    int adds = 0;
    bool on_taskbar = false, shown_at_once = true, shown_later = false;
    std::shared_ptr<WinTray> tray;
    AppBuilder builder;
    builder.setup = [&](App& app) -> Status {
      // Stands in for the taskbar and is called with the message and the data meant for it. It
      // remembers whether the icon is there, as the real one does.
      NotifyIconCall notify = [&](DWORD message, NOTIFYICONDATAW*) -> BOOL {
        if (message == NIM_ADD) {
          // With three refusals, adds one to three fail and the fourth is taken, so four are
          // expected. In the case that timed out, the first add returns FALSE but leaves the icon
          // in place.
          if (++adds <= c.refused_adds) {
            on_taskbar = c.taken_anyway;
            return FALSE;
          }
          on_taskbar = true;
          return TRUE;
        }
        // Changing an icon succeeds only if it exists. This is how the tray learns that a refused
        // add was taken after all, and why that case must stay at one add.
        if (message == NIM_MODIFY || message == NIM_SETVERSION) return on_taskbar ? TRUE : FALSE;
        return TRUE;
      };
      TrayOptions options;
      options.id = "main";
      options.tooltip = "Shell Test";
      auto created = WinTray::create(std::move(options), window_icon_png(), notify, TrayAddRetry{20ms, 50});
      if (!created) return std::unexpected(created.error());
      tray = std::move(*created);
      shown_at_once = tray->shown();
      poll_until([&] { return tray->shown(); }, 10s,
                 [&, &app = app](bool shown) {
                   shown_later = shown;
                   app.request_exit(0);
                 });
      return ok();
    };
    auto code = run_application(std::move(builder), test_context(unique_identifier("tray-retry")));
    tray.reset();
    ASSERT_TRUE(code.has_value()) << code.error();
    // The icon counts as shown straight after create when the first add succeeded or was found to
    // have been taken; only the case with three refusals has to wait for the timer.
    EXPECT_EQ(shown_at_once, c.refused_adds == 0 || c.taken_anyway) << c.name;
    EXPECT_TRUE(shown_later) << c.name;
    EXPECT_EQ(adds, c.expected_adds) << c.name;
  }
}

// Each call the taskbar refuses says which of its requests it was.
TEST(WinTray, ARefusalNamesWhatTheTaskbarRefused) {
  bool taking = false, balloons_refused = false;
  Status shown = ok(), balloon = ok(), withdrawn = ok(), balloon_unshown = ok();
  AppBuilder builder;
  builder.setup = [&](App& app) -> Status {
    NotifyIconCall notify = [&](DWORD message, NOTIFYICONDATAW* data) -> BOOL {
      // Tells the balloon requests apart by the NIF_INFO flag, so that the icon can be accepted
      // while its balloons are refused.
      if (message == NIM_MODIFY && (data->uFlags & NIF_INFO) != 0) return !balloons_refused;
      if (message == NIM_ADD || message == NIM_MODIFY) return taking ? TRUE : FALSE;
      return TRUE;
    };
    TrayOptions options;
    options.id = "main";
    options.tooltip = "Shell Test";
    // Creating the tray succeeds even though the taskbar takes no icon. With no further tries, the
    // steps below find it in a known state: made but not shown.
    auto created = WinTray::create(std::move(options), window_icon_png(), notify, TrayAddRetry{20ms, 0});
    if (!created) return std::unexpected(created.error());
    std::unique_ptr<WinTray> tray = std::move(*created);
    // The order sets up one refusal after the other: a balloon without an icon, then the icon
    // itself, then, once the icon is taken, the balloon and its withdrawal. The withdrawal must
    // reach the taskbar although the balloon before it was refused.
    balloon_unshown = tray->balloon("Title", "Body", "k", nullptr);
    shown = tray->set_visible(true);
    taking = true;
    if (auto added = tray->set_visible(true); !added) return added;
    balloons_refused = true;
    balloon = tray->balloon("Title", "Body", "k", nullptr);
    withdrawn = tray->withdraw_balloon("k");
    app.request_exit(0);
    return ok();
  };
  auto code = run_application(std::move(builder), test_context(unique_identifier("tray-refused")));
  ASSERT_TRUE(code.has_value()) << code.error();
  // Reads the error only if there is one, so a call that succeeded by surprise shows up as "no
  // error" in the comparison.
  auto error_of = [](const Status& status) { return status ? std::string("no error") : status.error(); };
  EXPECT_EQ(error_of(balloon_unshown), "notify: the tray icon is not shown");
  EXPECT_EQ(error_of(shown), "tray icon: the taskbar refused the icon");
  EXPECT_EQ(error_of(balloon), "notify: the taskbar refused the balloon");
  EXPECT_EQ(error_of(withdrawn), "withdraw notification: the taskbar refused the change");
}

// The balloon's large icon is made at the large icon's size, and the menu the keyboard opens
// opens at the icon the taskbar names, not at the pointer.
TEST(WinTray, BalloonsHaveALargeIconAndTheMenuOpensAtTheIcon) {
  SIZE small{}, large{};
  RECT menu{};
  POINT anchor{}, cursor{};
  std::shared_ptr<WinTray> tray;
  // GetIconInfo makes new bitmaps that the caller has to delete, both of them. An icon without a
  // colour bitmap is measured by its mask. A missing icon, or one that cannot be read, gives 0 by
  // 0, which no expected size equals.
  auto size_of = [](HICON icon) {
    ICONINFO info{};
    SIZE size{};
    if (icon == nullptr || !GetIconInfo(icon, &info)) return size;
    BITMAP bitmap{};
    if (GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap))
      size = {bitmap.bmWidth, bitmap.bmHeight};
    if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
    if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
    return size;
  };
  AppBuilder builder;
  builder.setup = [&](App& app) -> Status {
    TrayOptions options;
    options.id = "main";
    options.tooltip = "Shell Test";
    options.menu = {{TrayMenuItem::Kind::item, "quit", "Quit"}};
    auto created = WinTray::create(std::move(options), window_icon_png());
    if (!created) return std::unexpected(created.error());
    tray = std::move(*created);
    small = size_of(tray->icon_for_tests());
    large = size_of(tray->balloon_icon_for_tests());
    // The anchor is chosen at least 200 pixels to the side of the pointer: a pointer at 401 gives
    // x = 200, one at 400 gives 600. A menu that opened at the pointer could then not pass for one
    // at the anchor.
    GetCursorPos(&cursor);
    // Away from the pointer, with room for the menu above it.
    anchor = {cursor.x > 400 ? 200 : 600, 500};
    // An icon of version 4 gets the anchor in the first parameter, and in the second the event in
    // the low word and the icon's id, here 1, in the high word.
    SendMessageW(tray->hwnd(), WM_APP + 1, MAKEWPARAM(anchor.x, anchor.y), MAKELPARAM(WM_CONTEXTMENU, 1));
    poll_until(
        [&] {
          HWND popup = FindWindowW(L"#32768", nullptr);
          if (popup == nullptr || !IsWindowVisible(popup)) return false;
          // Measured before EndMenu, which closes the menu. The check runs from the timer inside
          // the menu's own loop, so it works while the menu is open.
          GetWindowRect(popup, &menu);
          EndMenu();
          return true;
        },
        20s, [&app = app](bool) { app.request_exit(0); });
    return ok();
  };
  auto code = run_application(std::move(builder), test_context(unique_identifier("tray-icons")));
  tray.reset();
  ASSERT_TRUE(code.has_value()) << code.error();
  const IconSizes expected = icon_sizes(GetDpiForSystem());
  EXPECT_EQ(small.cx, expected.small);
  EXPECT_EQ(large.cx, expected.large);
  EXPECT_EQ(large.cy, expected.large);
  // Opened with its bottom-left corner at the anchor.
  EXPECT_EQ(menu.left, anchor.x) << "pointer at " << cursor.x << "," << cursor.y;
  EXPECT_EQ(menu.bottom, anchor.y) << "pointer at " << cursor.x << "," << cursor.y;
}

TEST(WinTray, ALeftClickActivatesAndOpensTheMenuARightClickOnlyOpensIt) {
  struct Case {
    const char* name;
    UINT notification;
    TrayCallbackActions expected;
  };
  const Case cases[] = {
      {"left click (NIN_SELECT)", NIN_SELECT, {.activate = true, .open_menu = true}},
      {"right click, menu key, Shift+F10", WM_CONTEXTMENU, {.open_menu = true}},
      {"Enter or Space on the icon", NIN_KEYSELECT, {.activate = true}},
      // The mouse messages before NIN_SELECT and WM_CONTEXTMENU: heard, one click would act twice.
      {"left button up", WM_LBUTTONUP, {}},
      {"left button down", WM_LBUTTONDOWN, {}},
      {"left double click", WM_LBUTTONDBLCLK, {}},
      {"right button up", WM_RBUTTONUP, {}},
      {"middle button up", WM_MBUTTONUP, {}},
      {"pointer moves", WM_MOUSEMOVE, {}},
      {"balloon clicked", NIN_BALLOONUSERCLICK, {}},
      {"pointer rests on the icon", NIN_POPUPOPEN, {}},
  };
  // Flags a case does not name are false, so the empty ones demand that the message does nothing
  // at all.
  for (const Case& c : cases) {
    const TrayCallbackActions actions = tray_callback_actions(c.notification);
    EXPECT_EQ(actions.activate, c.expected.activate) << c.name;
    EXPECT_EQ(actions.open_menu, c.expected.open_menu) << c.name;
  }
}

// The real menu opens from the taskbar's messages, and after what the activation posted: the
// program shows its window there, which must not take the foreground from the open menu.
TEST(WinTray, TheMenuOpensAfterTheWorkTheActivationPosted) {
  // Every step adds its name here, so one comparison checks both the order and that nothing
  // happened twice.
  std::vector<std::string> seen;
  std::shared_ptr<WinTray> tray;
  auto click = [&](UINT notification) {
    SendMessageW(tray->hwnd(), WM_APP + 1, 0, MAKELPARAM(notification, 1));
  };
  AppBuilder builder;
  builder.setup = [&](App& app) -> Status {
    TrayOptions options;
    options.id = "main";
    options.tooltip = "Shell Test";
    options.menu = {{TrayMenuItem::Kind::item, "quit", "Quit"}};
    // The activation does what a program would do: it posts the work that shows its window. That
    // entry must come before "menu".
    options.on_icon = [&, proxy = app.proxy()](TrayIconEvent) {
      seen.push_back("activate");
      (void)proxy->post([&](App&) { seen.push_back("shown"); });
    };
    auto created = WinTray::create(std::move(options), window_icon_png());
    if (!created) return std::unexpected(created.error());
    tray = std::move(*created);
    // Captured by copy in the callbacks below, since it is a local of setup and setup has returned
    // when they run.
    auto close_menu = [&] {
      if (!menu_open()) return false;
      seen.push_back("menu");
      EndMenu();
      return true;
    };
    // The menu must not open inside this call: an open menu blocks until it is closed, and the
    // poll that closes it starts only on the next line.
    click(NIN_SELECT);
    poll_until(close_menu, 20s, [&, close_menu, proxy = app.proxy()](bool) {
      // Out of the menu's own loop first.
      (void)proxy->post([&, close_menu](App& app) {
        // The mark separates the two clicks in the list. After it only "menu" may follow, as a
        // right click does not activate.
        seen.push_back("|");
        click(WM_CONTEXTMENU);
        poll_until(close_menu, 20s, [&app](bool) { app.request_exit(0); });
      });
    });
    return ok();
  };
  auto code = run_application(std::move(builder), test_context(unique_identifier("tray-menu")));
  tray.reset();
  ASSERT_TRUE(code.has_value()) << code.error();
  EXPECT_EQ(seen, (std::vector<std::string>{"activate", "shown", "menu", "|", "menu"}));
}

TEST(WinApp, ShowsMessagesWithoutWaitingAndOpensOnlyWebAndMailAddresses) {
  Status opened, shown;
  bool returned_at_once = false;
  std::wstring box_text;
  AppBuilder builder;
  builder.setup = [&](App& app) -> Status {
    // Only the refusal is under test: the scheme is turned down before anything is opened.
    opened = app.open_url("file:///C:/Windows/System32/calc.exe");
    shown = app.show_message("Shell Test \u2014 Updates", "Shell Test is up to date.");
    // No dialog may exist yet when show_message returns. Had the call waited, the poll that closes
    // the box would never have been started.
    returned_at_once = FindWindowW(L"#32770", nullptr) == nullptr;
    poll_until(
        [&] {
          HWND box = FindWindowW(L"#32770", L"Shell Test \u2014 Updates");
          if (box == nullptr) return false;
          // The message is in one of the box's child controls, next to the button and possibly an
          // icon, so all children are searched for it.
          for (HWND child = GetWindow(box, GW_CHILD); child != nullptr;
               child = GetWindow(child, GW_HWNDNEXT)) {
            if (window_text(child).find(L"up to date") != std::wstring::npos) box_text = window_text(child);
          }
          // Does what pressing OK does. Posted, so the box handles it from its own loop after this
          // check has returned.
          PostMessageW(box, WM_COMMAND, IDOK, 0);
          return true;
        },
        20s, [&app](bool) { app.request_exit(0); });
    return ok();
  };
  auto code = run_application(std::move(builder), test_context(unique_identifier("open")));
  ASSERT_TRUE(code.has_value()) << code.error();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "open: scheme not allowed");
  EXPECT_TRUE(shown.has_value());
  EXPECT_TRUE(returned_at_once);
  EXPECT_EQ(box_text, L"Shell Test is up to date.");
}

// A message box shown from a posted task turns a loop of its own until it is closed: the tasks
// posted behind it run meanwhile.
TEST(WinApp, TasksPostedBehindAMessageBoxRunWhileItIsOpen) {
  bool ran_behind = false, box_open_then = false, box_closed = false;
  AppBuilder builder;
  builder.setup = [&](App& app) -> Status {
    auto proxy = app.proxy();
    // Both tasks are queued before the loop starts. The first one then sits in MessageBoxW, so the
    // second can run in time only if the box's loop delivers it.
    EXPECT_TRUE(proxy->post([&](App&) {
      MessageBoxW(nullptr, L"Modal", L"Shell Test \u2014 Modal", MB_OK);
      box_closed = true;
    }));
    EXPECT_TRUE(proxy->post([&](App&) {
      ran_behind = true;
      box_open_then = FindWindowW(L"#32770", L"Shell Test \u2014 Modal") != nullptr;
    }));
    // Closes the box once the task behind it ran, or after a while if it never does.
    poll_until([&] { return ran_behind; }, 10s,
               [&, &app = app](bool) {
                 if (HWND box = FindWindowW(L"#32770", L"Shell Test \u2014 Modal"))
                   PostMessageW(box, WM_COMMAND, IDOK, 0);
                 // Waits until MessageBoxW has returned in the first task before it asks for the
                 // exit. This second poll starts from inside the callback of the first.
                 poll_until([&] { return box_closed; }, 10s, [&app](bool) { app.request_exit(0); });
               });
    return ok();
  };
  auto code = run_application(std::move(builder), test_context(unique_identifier("modal")));
  ASSERT_TRUE(code.has_value()) << code.error();
  EXPECT_TRUE(ran_behind);
  EXPECT_TRUE(box_open_then) << "the task behind the box ran only once the box was closed";
  EXPECT_TRUE(box_closed);
}

TEST(WinApp, AsksAQuestionWithoutWaitingAndHearsTheChoiceOnce) {
  Status asked;
  std::vector<std::optional<bool>> answers;
  bool returned_at_once = false;
  AppBuilder builder;
  builder.setup = [&](App& app) -> Status {
    // The answer comes later through the callback, and that also ends the program; the return
    // value only says whether the question could be put.
    asked = app.ask({"Shell Test \u2014 Camera and Microphone", "www.tandor.com wants to use your camera.",
                     "_Allow", "_Deny"},
                    [&answers, &app](std::optional<bool> answer) {
                      answers.push_back(answer);
                      app.request_exit(0);
                    });
    returned_at_once = FindWindowW(L"#32770", nullptr) == nullptr;
    poll_until(
        [&] {
          HWND box = FindWindowW(L"#32770", L"Shell Test \u2014 Camera and Microphone");
          if (box == nullptr) return false;
          // The first button, as a click on it would.
          PostMessageW(box, WM_COMMAND, 100, 0);
          return true;
        },
        20s,
        [&app](bool found) {
          // Asks for the exit only when the box never appeared. Otherwise the answer does it, and
          // an exit here could come before the choice was heard.
          if (!found) app.request_exit(0);
        });
    return ok();
  };
  auto code = run_application(std::move(builder), test_context(unique_identifier("ask")));
  ASSERT_TRUE(code.has_value()) << code.error();
  EXPECT_TRUE(asked.has_value());
  EXPECT_TRUE(returned_at_once);
  // One entry and no more: the first button gives true, and closing the box must not report a
  // second answer.
  EXPECT_EQ(answers, std::vector<std::optional<bool>>{true});
}

// Two processes of the probe program: the second start hands over to the first and ends with 0;
// the first hears it (and ends with 42).
class Process {
 public:
  // Windows may write to the command line it is given, so it gets a copy of its own. No program is
  // named separately, so the first quoted part of the line is the program to run.
  explicit Process(const std::wstring& command_line) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    std::wstring line = command_line;
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       &info_)) {
      // The thread handle is not needed; the process handle is kept to wait on and to read the
      // exit code, and is closed by the destructor.
      CloseHandle(info_.hThread);
      started_ = true;
    }
  }
  ~Process() {
    if (!started_) return;
    // A probe that still runs is ended here, so that a failed test leaves none behind. The session
    // test relies on it for the probe that refuses to exit.
    if (WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(info_.hProcess, 1);
    CloseHandle(info_.hProcess);
  }
  bool started() const { return started_; }
  DWORD id() const { return info_.dwProcessId; }
  // Gives the exit code, or nothing if the process still runs after the limit. With a limit of 0
  // it only asks whether the process has ended.
  std::optional<DWORD> wait(std::chrono::milliseconds limit) {
    if (WaitForSingleObject(info_.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
      return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(info_.hProcess, &code);
    return code;
  }

 private:
  PROCESS_INFORMATION info_{};
  bool started_ = false;
};

// The probe is expected in the same directory as the test program, whatever the current directory
// is.
std::filesystem::path probe_path() {
  wchar_t own_path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, own_path, MAX_PATH);
  return std::filesystem::path(own_path).parent_path() / L"win_instance_probe.exe";
}

// Waits until the probe with `identifier` runs its loop: its message-only window exists.
::testing::AssertionResult wait_until_running(Process& process, const std::string& identifier) {
  const std::wstring window_class = instance_window_class(identifier);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // A message-only window is found only when HWND_MESSAGE is given as the parent; an ordinary
  // search by class would miss it.
  while (FindWindowExW(HWND_MESSAGE, nullptr, window_class.c_str(), nullptr) == nullptr) {
    // The wait is also the pause between two looks, and it notices a probe that ended early
    // without sitting out the 30 seconds.
    if (process.wait(50ms).has_value()) return ::testing::AssertionFailure() << "the probe ended early";
    if (std::chrono::steady_clock::now() > deadline)
      return ::testing::AssertionFailure() << "the probe never ran";
  }
  return ::testing::AssertionSuccess();
}

TEST(WinSingleInstance, SecondStartShowsTheFirstAndEndsWithZero) {
  const std::filesystem::path probe = probe_path();
  ASSERT_TRUE(std::filesystem::exists(probe)) << probe.string();
  const std::string identifier = unique_identifier("instance");
  // The path is quoted because it may contain spaces.
  const std::wstring command = L"\"" + probe.wstring() + L"\" " + widen(identifier);

  Process first(command);
  ASSERT_TRUE(first.started());
  // The second process may start only now. Started earlier, it might become the first instance
  // itself.
  ASSERT_TRUE(wait_until_running(first, identifier));

  // The extra argument must not stop the second start from finding the first: the identifier alone
  // decides.
  Process second(command + L" --any argument");
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.wait(30s), std::optional<DWORD>(0));
  EXPECT_EQ(first.wait(30s), std::optional<DWORD>(42));
}

// The top-level windows of process `pid`, as Windows finds them to tell of the session's end
// (message-only windows are not among them).
std::vector<HWND> top_level_windows(DWORD pid) {
  struct Search {
    DWORD pid;
    std::vector<HWND> found;
  } search{pid, {}};
  EnumWindows(
      [](HWND hwnd, LPARAM data) -> BOOL {
        auto* search = reinterpret_cast<Search*>(data);
        // A window names its process only through its thread, so each one is asked for its owner.
        // The callback always returns TRUE, as every window of the process is wanted.
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        if (owner == search->pid) search->found.push_back(hwnd);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Log-off as Windows runs it: every top-level window of the process is asked whether the session
// may end, then told that it ends; once the last one has answered, Windows may end the process at
// any moment. What the exit sequence saves must be on disk by then.
TEST(WinSession, TheEndOfTheSessionWaitsForTheExitSequenceBoundedInTime) {
  struct Case {
    const char* name;
    std::wstring mode;
    bool saved;           // the file is there when the last WM_ENDSESSION returns
    bool ends_by_itself;  // the process then ends with 0 without being ended
  };
  const Case cases[] = {
      {"an exit sequence that saves", L"--save", true, true},
      {"an exit sequence that never asks for the exit", L"--refuse", false, false},
  };
  const std::filesystem::path probe = probe_path();
  ASSERT_TRUE(std::filesystem::exists(probe)) << probe.string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string identifier = unique_identifier(c.saved ? "session-save" : "session-refuse");
    const std::filesystem::path saved = std::filesystem::temp_directory_path() / (identifier + ".saved");
    // Process ids are used again, so a file left by an earlier run could have this name and pass
    // for a fresh save.
    std::filesystem::remove(saved);
    Process process(L"\"" + probe.wstring() + L"\" " + widen(identifier) + L" " + c.mode + L" \"" +
                    saved.wstring() + L"\"");
    ASSERT_TRUE(process.started());
    ASSERT_TRUE(wait_until_running(process, identifier));

    // The running program has them all.
    const std::vector<HWND> windows = top_level_windows(process.id());
    ASSERT_FALSE(windows.empty()) << "no top-level window hears the end of the session";
    for (HWND hwnd : windows) {
      DWORD_PTR may_end = 0;
      // Zero means that the call failed or took longer than five seconds; the program's own answer
      // comes back separately in may_end.
      ASSERT_NE(
          SendMessageTimeoutW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 5000, &may_end),
          0);
      EXPECT_EQ(may_end, static_cast<DWORD_PTR>(TRUE));
    }
    const auto asked = std::chrono::steady_clock::now();
    for (HWND hwnd : windows) {
      DWORD_PTR ignored = 0;
      // A window that is gone already, with its process, answers nothing; one that holds the end
      // of the session up without bound makes the call time out.
      if (SendMessageTimeoutW(hwnd, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000, &ignored) ==
          0) {
        // Windows destroyed in the meantime also make the call fail, and that is accepted. Only a
        // timeout counts against the program, so no single window may hold up the end of the
        // session for ten seconds.
        EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT)) << "the end of the session was held up";
      }
    }
    const auto waited = std::chrono::steady_clock::now() - asked;
    // Checked at once and without waiting, since Windows may end the process as soon as the last
    // answer is in; a file written later would be lost.
    EXPECT_EQ(std::filesystem::exists(saved), c.saved);
    if (c.ends_by_itself) {
      EXPECT_EQ(process.wait(10s), std::optional<DWORD>(0));
    } else {
      // The program must use up its whole limit before it gives in to an exit sequence that never
      // finishes. The 100 ms allow for the inexact timing of the two clocks.
      EXPECT_GE(waited, kEndSessionLimit - 100ms);
      // Still running, since nothing asked for the exit; ending it is left to Windows, and here to
      // the destructor of Process.
      EXPECT_FALSE(process.wait(0ms).has_value());
    }
    std::filesystem::remove(saved);
  }
}

}  // namespace
}  // namespace lumaro::shell::win
