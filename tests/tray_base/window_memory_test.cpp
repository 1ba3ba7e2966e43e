/*
 * Checks how a window's saved bounds and zoom level are read, corrected for the screens present,
 * applied at start and written back. The first tests are tables over functions that take values
 * and return values. The rest share a fixture that starts a WindowMemory on a fake application
 * with a real settings file in a temporary directory. Its helpers set fields of the fake window
 * and then pass the matching event to the memory. Bounds are saved by a queued worker that runs
 * when run_saver() is called, whereas a zoom change is in the file as soon as its event returns.
 * start() has to come first, because the other helpers use the state and the memory it creates.
 */
#include "tray_base/window_memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "tests/support/fake_shell.h"
#include "tests/support/temp_dir.h"
#include "tray_base/settings.h"

namespace lumaro {
namespace {

using shell::Monitor;
using shell::ScreenPoint;
using shell::ScreenRect;
using shell::WindowBounds;
using ::testing::ElementsAre;
using testing::FakeApp;
using testing::FakeWindow;

// Text for failure messages: a maximised 1280x800 window at 640,200 reads "640,200 1280x800 max",
// and bounds without a place begin with "-".
std::string describe(const WindowBounds& b) {
  std::string text = b.position ? std::to_string(b.position->x) + "," + std::to_string(b.position->y) : "-";
  return text + " " + std::to_string(b.width) + "x" + std::to_string(b.height) + (b.maximized ? " max" : "");
}

// Bounds made here have a place in every case; tests about an unknown place build WindowBounds
// with std::nullopt themselves.
WindowBounds at(int x, int y, int width, int height, bool maximized = false) {
  return {ScreenPoint{x, y}, width, height, maximized};
}

// A 1920x1080 primary screen with a 30-pixel panel on top, and a second one of 1280x1024 to its
// right, a little lower, without a panel.
const std::vector<Monitor> kTwoScreens = {{ScreenRect{0, 30, 1920, 1050}, true},
                                          {ScreenRect{1920, 100, 1280, 1024}, false}};
// The work area ends at x 1920 and y 1080 (30 + 1050). The expected places in the tables are
// measured from those edges, not from the panel's height alone.
const std::vector<Monitor> kOneScreen = {{ScreenRect{0, 30, 1920, 1050}, true}};

// A window counts as lost when too little of its top strip can be reached, not as soon as part of
// it is outside. At x -1200 a 1280 wide window shows 80 pixels and is moved; at x -1000 it shows
// 280 and stays. The two axes are corrected apart, so a window lost to the right keeps its y.
TEST(PlaceOnMonitors, BringsLostWindowsBackAndLeavesReachableOnesAlone) {
  struct Case {
    const char* what;
    WindowBounds saved;
    std::vector<Monitor> monitors;
    WindowBounds expected;
  };
  // A corrected window ends flush with the edge it was lost over: x 1920 - 1280 = 640, y 1080 -
  // 800 = 280. On the second screen, whose bottom is 100 + 1024 = 1124, a height of 600 gives y
  // 524. Without a primary the 1024x768 screen gives 1024 - 800 = 224 and 768 - 600 = 168. Sizes
  // are cut to the work area first, so 2500x1400 becomes 1920x1050 at its corner.
  const Case cases[] = {
      {"on screen", at(100, 200, 1280, 800), kOneScreen, at(100, 200, 1280, 800)},
      {"maximised stays so", at(100, 200, 1280, 800, true), kOneScreen, at(100, 200, 1280, 800, true)},
      {"off to the right", at(5000, 200, 1280, 800), kOneScreen, at(640, 200, 1280, 800)},
      {"off the bottom", at(100, 3000, 1280, 800), kOneScreen, at(100, 280, 1280, 800)},
      {"off to the left", at(-4000, 200, 1280, 800), kOneScreen, at(0, 200, 1280, 800)},
      {"all but a sliver off the left", at(-1200, 200, 1280, 800), kOneScreen, at(0, 200, 1280, 800)},
      {"partly off the left, bar reachable", at(-1000, 200, 1280, 800), kOneScreen,
       at(-1000, 200, 1280, 800)},
      {"partly off the right, bar reachable", at(1500, 500, 1280, 800), kOneScreen, at(1500, 500, 1280, 800)},
      {"off the top", at(100, -2000, 1280, 800), kOneScreen, at(100, 30, 1280, 800)},
      {"bar under the top panel", at(100, 10, 1280, 800), kOneScreen, at(100, 30, 1280, 800)},
      {"bar below the bottom edge", at(100, 1070, 1280, 800), kOneScreen, at(100, 280, 1280, 800)},
      {"straddling two screens", at(1500, 300, 1280, 800), kTwoScreens, at(1500, 300, 1280, 800)},
      {"off the second screen's bottom", at(2000, 1110, 1000, 600), kTwoScreens, at(2000, 524, 1000, 600)},
      {"in the gap above the second screen", at(2500, 40, 600, 400), kTwoScreens, at(2500, 100, 600, 400)},
      {"far off both screens goes to the primary", at(9000, 9000, 1280, 800), kTwoScreens,
       at(640, 280, 1280, 800)},
      {"bigger than the work area", at(50, 50, 2500, 1400), kOneScreen, at(0, 30, 1920, 1050)},
      {"too tall for the second screen", at(2000, 100, 1000, 1300), kTwoScreens, at(2000, 100, 1000, 1024)},
      {"no primary: the first screen",
       at(9000, 9000, 800, 600),
       {{ScreenRect{0, 0, 1024, 768}, false}},
       at(224, 168, 800, 600)},
      {"no place known: only the size fits", WindowBounds{std::nullopt, 2500, 900, true}, kTwoScreens,
       WindowBounds{std::nullopt, 1920, 900, true}},
      {"no monitors: the desktop places it",
       at(9000, 9000, 1280, 800),
       {},
       WindowBounds{std::nullopt, 1280, 800, false}},
  };
  for (const Case& c : cases) {
    const WindowBounds placed = place_on_monitors(c.saved, c.monitors);
    EXPECT_EQ(placed, c.expected) << c.what << ": " << describe(c.saved) << " became " << describe(placed);
  }
}

// x and y must come together or both be missing, width and height must be positive whole numbers,
// and an absent "maximized" means false. One unknown key, such as "monitor", rejects the whole
// value. The two huge numbers check that a value is refused and not cut down: 99999999999 does not
// fit in 32 bits, and 18446744073709551615 would become -1 as a signed 64-bit number.
TEST(WindowBoundsValue, OnlyItsOwnShapeIsRead) {
  struct Case {
    const char* json;
    std::optional<WindowBounds> expected;
  };
  const Case cases[] = {
      {R"({"x":-10,"y":20,"width":1280,"height":800,"maximized":true})", at(-10, 20, 1280, 800, true)},
      {R"({"width":1280,"height":800,"maximized":false})", WindowBounds{std::nullopt, 1280, 800, false}},
      {R"({"x":0,"y":0,"width":640,"height":480})", at(0, 0, 640, 480)},
      {R"("left")", std::nullopt},
      {R"([10,20,1280,800])", std::nullopt},
      {R"(42)", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"x":0,"y":0,"height":800})", std::nullopt},
      {R"({"x":0,"y":0,"width":0,"height":800})", std::nullopt},
      {R"({"x":0,"y":0,"width":1280,"height":-1})", std::nullopt},
      {R"({"x":0,"y":0,"width":1280.5,"height":800})", std::nullopt},
      {R"({"x":0,"width":1280,"height":800})", std::nullopt},
      {R"({"x":"0","y":0,"width":1280,"height":800})", std::nullopt},
      {R"({"x":0,"y":0,"width":1280,"height":800,"maximized":"yes"})", std::nullopt},
      {R"({"x":0,"y":0,"width":1280,"height":800,"monitor":2})", std::nullopt},
      {R"({"x":99999999999,"y":0,"width":1280,"height":800})", std::nullopt},
      {R"({"x":0,"y":0,"width":18446744073709551615,"height":800})", std::nullopt},
  };
  // Presence is compared first and the values only when both sides have one, so a row that parses
  // against expectation fails with its JSON text and no empty optional is read.
  for (const Case& c : cases) {
    const auto parsed = parse_window_bounds(Json::parse(c.json));
    EXPECT_EQ(parsed.has_value(), c.expected.has_value()) << c.json;
    if (parsed && c.expected) {
      EXPECT_EQ(*parsed, *c.expected) << c.json << " read as " << describe(*parsed);
    }
  }
  // The keys come out in sorted order and "maximized" is written even when false. An unknown place
  // leaves x and y out altogether, which is the form the parser accepts for it.
  EXPECT_EQ(window_bounds_json(at(-10, 20, 1280, 800, true)).dump(),
            R"({"height":800,"maximized":true,"width":1280,"x":-10,"y":20})");
  EXPECT_EQ(window_bounds_json(WindowBounds{std::nullopt, 1280, 800, false}).dump(),
            R"({"height":800,"maximized":false,"width":1280})");
}

// Both limits, 0.3 and 3.0, belong to the range. A number outside it is not moved to the nearest
// limit: 0.29 and 3.5 both give 1.0, as do values of another type.
TEST(StoredZoomLevel, AnythingButANumberInRangeIsThePagesOwnSize) {
  struct Case {
    const char* json;  // nullptr: no key
    double expected;
  };
  const Case cases[] = {{nullptr, 1.0}, {"1.21", 1.21}, {"2", 2.0},  {"0.3", 0.3},     {"3.0", 3.0},
                        {"0.29", 1.0},  {"3.5", 1.0},   {"-1", 1.0}, {"\"1.5\"", 1.0}, {"null", 1.0},
                        {"true", 1.0},  {"[1.5]", 1.0}, {"{}", 1.0}};
  for (const Case& c : cases) {
    PersistedSettings settings;
    // The nullptr row leaves the key out, which is a different case from the "null" row, where the
    // key is there with a JSON null.
    if (c.json != nullptr) settings.extra["zoomLevel"] = Json::parse(c.json);
    EXPECT_EQ(stored_zoom_level(settings), c.expected) << (c.json ? c.json : "(missing)");
  }
}

// The window memory of a main window on the fake desktop, with its settings in a real file.
class WindowMemoryTest : public ::testing::Test {
 protected:
  // Starts as the host does: the settings file (none when empty), the hidden window, then the
  // memory applied before anything shows the window.
  FakeWindow& start(const std::string& settings_text = "") {
    // With an empty text no file is written, so the start takes the path of a first run.
    if (!settings_text.empty()) {
      // EXPECT_ and not ASSERT_, because the fatal macros return without a value and this function
      // has to return a reference.
      EXPECT_TRUE(write_file(path(), settings_text, kPrivateFileMode, Flush::no));
    }
    auto state = init_tray_state(TrayBaseConfig{}, dir_.path());
    EXPECT_TRUE(state);
    state_ = *state;
    memory_ = std::make_shared<WindowMemory>(state_, app_.proxy());
    shell::WindowOptions options;
    // The label decides whether a window is remembered: OtherWindowsAreNotRemembered sends the
    // same events for a window labelled "other" and nothing is stored.
    options.label = "main";
    FakeWindow& window = *static_cast<FakeWindow*>(*app_.create_window(options));
    memory_->apply_at_start(app_, window);
    return window;
  }

  void event(FakeWindow& window, shell::WindowEvent::Kind kind) {
    shell::WindowEvent e{kind};
    memory_->handle_window_event(window, e);
  }

  // The field is set before the event is sent, since the memory looks at the window's state while
  // it handles the event; a hidden window's changes are dropped.
  void show(FakeWindow& window) {
    window.visible = true;
    event(window, shell::WindowEvent::Kind::shown);
  }

  // The user (or the desktop) moved or resized the shown window.
  void move(FakeWindow& window, WindowBounds to) {
    // Sets the place alone. Whether the window is maximised is a field of its own, which the tests
    // set on the window before they raise the event.
    window.place = to;
    event(window, shell::WindowEvent::Kind::bounds_changed);
  }

  std::filesystem::path path() const { return dir_ / "settings.json"; }
  std::string file() const { return read_file(path()).value_or("(none)"); }
  // Reads a copy of the settings in memory, whereas file() reads what has reached the disk. Tests
  // of the exact text use file(), tests of the value use this.
  std::optional<Json> stored_bounds() {
    return state_->with_settings([](PersistedSettings& s) { return s.window_bounds; });
  }
  // Runs the saver as the application would, each of its waits answered by `wait`.
  void run_saver(std::function<bool(std::chrono::milliseconds)> wait = nullptr) {
    app_.wait_hook = std::move(wait);
    app_.run_workers();
    // The hook may hold references to a test's local variables, so it is taken off again before
    // they go out of scope.
    app_.wait_hook = nullptr;
  }

  // Members are destroyed in reverse order, so the directory with the settings file outlasts the
  // application, the state and the memory that use it.
  testing::TempDir dir_;
  FakeApp app_;
  std::shared_ptr<TrayBaseState> state_;
  std::shared_ptr<WindowMemory> memory_;
};

// Builds the exact text of a settings file with default values, as tests compare whole files. No
// comma follows "startMinimised", so non-empty `members` must begin with one; an empty string
// gives the plain defaults.
std::string settings_with(const std::string& members) {
  return "{\n  \"opacity\": 1.0,\n  \"alwaysOnTop\": false,\n  \"startMinimised\": false" + members + "\n}";
}

TEST_F(WindowMemoryTest, StartAppliesTheZoomAndTheCorrectedBoundsBeforeAnyShow) {
  FakeWindow& window = start(settings_with(
      ",\n  \"windowBounds\": {\n    \"height\": 800,\n    \"maximized\": true,\n    \"width\": 1280,\n"
      "    \"x\": 7000,\n    \"y\": 200\n  },\n  \"zoomLevel\": 1.5"));
  // ElementsAre matches the complete list, so this also shows that applying the memory does not
  // show the window.
  EXPECT_THAT(window.calls, ElementsAre("set-zoom", "set-bounds"));
  EXPECT_EQ(window.zoom_factor, 1.5);
  // Off the only screen (1920x1050 at 0,0), so back on it, and maximised there.
  ASSERT_EQ(window.applied_bounds.size(), 1u);
  // The stored x of 7000 is beyond the right edge and becomes 1920 - 1280 = 640, while y 200 and
  // the size are kept.
  EXPECT_EQ(window.applied_bounds[0], at(640, 200, 1280, 800, true)) << describe(window.applied_bounds[0]);
}

TEST_F(WindowMemoryTest, ValuesOfAnotherShapeAreIgnoredAndKept) {
  const std::string text = settings_with(",\n  \"windowBounds\": \"left half\",\n  \"zoomLevel\": \"large\"");
  FakeWindow& window = start(text);
  // Neither value leads to a call: an unreadable zoom or place does not cause a default to be
  // applied in its stead.
  EXPECT_TRUE(window.calls.empty());
  EXPECT_EQ(file(), text);
  // The desktop's own placement at the first show is not a change of the user's.
  show(window);
  move(window, at(300, 100, 800, 600));
  run_saver();
  EXPECT_EQ(file(), text);
  // A change after it is.
  move(window, at(400, 150, 900, 700));
  run_saver();
  // The second move replaces the odd "left half" value with a proper object; until then the user's
  // file stayed as it was, byte for byte.
  EXPECT_EQ(stored_bounds(), Json::parse(R"({"x":400,"y":150,"width":900,"height":700,"maximized":false})"));
}

TEST_F(WindowMemoryTest, AMoveIsSavedOnceTheWindowHasKeptStill) {
  FakeWindow& window = start();
  show(window);
  EXPECT_TRUE(app_.worker_names().empty()) << "the start's own place is no change";
  // The event queues the saver and returns; nothing is written until the worker runs, which lets
  // later moves join the same save.
  move(window, at(100, 100, 1000, 700));
  EXPECT_THAT(app_.worker_names(), ElementsAre("window-bounds"));
  // Moves while the saver waits start its quiet time again; only the last place is written.
  move(window, at(110, 100, 1000, 700));
  EXPECT_TRUE(app_.worker_names().size() == 1u) << "one saver at a time";
  int waits = 0;
  // Returning true means the wait ran its full time with the application still alive. The first
  // wait moves the window, as a user would while the saver sleeps, so a second full wait is needed
  // before the write: two waits in all, and just the 1024x768 place at 120,130 reaches the file.
  run_saver([&](std::chrono::milliseconds quiet) {
    EXPECT_EQ(quiet, kBoundsQuietTime);
    if (++waits == 1) move(window, at(120, 130, 1024, 768));
    return true;
  });
  EXPECT_EQ(waits, 2);
  EXPECT_EQ(file(),
            settings_with(",\n  \"windowBounds\": {\n    \"height\": 768,\n    \"maximized\": false,\n"
                          "    \"width\": 1024,\n    \"x\": 120,\n    \"y\": 130\n  }"));
}

TEST_F(WindowMemoryTest, AtShutdownThePendingMoveIsSavedWithoutWaiting) {
  FakeWindow& window = start();
  show(window);
  move(window, at(10, 20, 1000, 700));
  // The move has queued the saver but it has not run yet. An application that is ending must not
  // cost the user this last place.
  app_.keep_running = false;
  run_saver();
  EXPECT_EQ(stored_bounds(), Json::parse(R"({"x":10,"y":20,"width":1000,"height":700,"maximized":false})"));
}

TEST_F(WindowMemoryTest, AMaximisedWindowKeepsItsNormalPlaceAndSize) {
  FakeWindow& window = start();
  show(window);
  move(window, at(200, 150, 1100, 700));
  // `place` stays at the normal bounds and only the flag changes, so the event carries nothing but
  // the maximised state. The stored value has to keep 200,150 and 1100x700, or the window would
  // have no normal size to go back to.
  window.maximized = true;
  event(window, shell::WindowEvent::Kind::bounds_changed);
  run_saver();
  EXPECT_EQ(stored_bounds(), Json::parse(R"({"x":200,"y":150,"width":1100,"height":700,"maximized":true})"));
  // Restoring the window changes the flag alone, and that is enough for another save.
  window.maximized = false;
  event(window, shell::WindowEvent::Kind::bounds_changed);
  run_saver();
  EXPECT_EQ(stored_bounds(), Json::parse(R"({"x":200,"y":150,"width":1100,"height":700,"maximized":false})"));
}

// Four reasons to ignore a change, taken one at a time: not shown yet, minimised, hidden, and a
// query for the bounds that fails. For the last one the window is made visible again, so that the
// failing query is the only thing left to stop the save.
TEST_F(WindowMemoryTest, HiddenMinimisedOrNotYetShownWindowsSaveNothing) {
  FakeWindow& window = start();
  move(window, at(5, 5, 900, 600));  // before the first show
  show(window);
  window.minimized = true;
  move(window, at(-32000, -32000, 160, 28));
  window.minimized = false;
  window.visible = false;
  move(window, at(0, 0, 10, 10));
  window.visible = true;
  window.bounds_query_fails = true;
  move(window, at(1, 1, 11, 11));
  EXPECT_TRUE(app_.worker_names().empty());
  EXPECT_FALSE(stored_bounds());
}

TEST_F(WindowMemoryTest, TheStartsOwnBoundsAreNotWrittenAgain) {
  const std::string text = settings_with(
      ",\n  \"windowBounds\": {\n    \"height\": 700,\n    \"maximized\": true,\n    \"width\": 1000,\n"
      "    \"x\": 100,\n    \"y\": 80\n  }");
  // The stored bounds fit the screen, so they are applied without correction and any difference in
  // the file later on would come from a save.
  FakeWindow& window = start(text);
  // Shown maximised first, as the window system reports it before the maximise has taken.
  window.maximized = false;
  show(window);
  window.maximized = true;
  event(window, shell::WindowEvent::Kind::bounds_changed);
  // The saver runs after both events, when the window's state agrees with the stored value again.
  run_saver();
  EXPECT_EQ(file(), text);
}

// Where the desktop tells no place (Wayland), the saved place stays for a desktop that does.
TEST_F(WindowMemoryTest, WithoutAPlaceTheSavedOneIsKept) {
  FakeWindow& window = start(settings_with(
      ",\n  \"windowBounds\": {\n    \"height\": 700,\n    \"maximized\": false,\n    \"width\": 1000,\n"
      "    \"x\": 100,\n    \"y\": 80\n  }"));
  show(window);
  move(window, WindowBounds{std::nullopt, 1200, 750, false});
  run_saver();
  // The two sources are merged: x 100 and y 80 come from the stored value, 1200x750 from the
  // window.
  EXPECT_EQ(stored_bounds(), Json::parse(R"({"x":100,"y":80,"width":1200,"height":750,"maximized":false})"));
}

// A zoom change is written during its event, without a saver, as the empty worker list at the end
// shows. Two steps in give 1.1 * 1.1, which as a double prints as 1.2100000000000002. Going back
// to 1.0 removes the key, so the file returns to its first text with the other key untouched.
TEST_F(WindowMemoryTest, ZoomChangesAreSavedAndTheDefaultRemovesTheKey) {
  const std::string text = settings_with(",\n  \"lumaroHost\": \"www.tandor.com\"");
  FakeWindow& window = start(text);
  ASSERT_TRUE(window.zoom(shell::Zoom::in));
  event(window, shell::WindowEvent::Kind::zoom_changed);
  ASSERT_TRUE(window.zoom(shell::Zoom::in));
  event(window, shell::WindowEvent::Kind::zoom_changed);
  EXPECT_EQ(file(),
            settings_with(",\n  \"lumaroHost\": \"www.tandor.com\",\n  \"zoomLevel\": 1.2100000000000002"));
  ASSERT_TRUE(window.zoom(shell::Zoom::reset));
  event(window, shell::WindowEvent::Kind::zoom_changed);
  EXPECT_EQ(file(), text);
  EXPECT_TRUE(app_.worker_names().empty());
}

// The stored level is applied at start and read back unchanged: no write.
TEST_F(WindowMemoryTest, TheAppliedZoomIsNotWrittenAgain) {
  // The level is spelled as the whole number 2, so a needless write that turned it into 2.0 would
  // show in the comparison.
  const std::string text = settings_with(",\n  \"zoomLevel\": 2");
  FakeWindow& window = start(text);
  event(window, shell::WindowEvent::Kind::zoom_changed);
  EXPECT_EQ(file(), text);
}

TEST_F(WindowMemoryTest, OtherWindowsAreNotRemembered) {
  start();
  shell::WindowOptions options;
  options.label = "other";
  FakeWindow& other = *static_cast<FakeWindow*>(*app_.create_window(options));
  show(other);
  move(other, at(1, 2, 300, 200));
  ASSERT_TRUE(other.zoom(shell::Zoom::in));
  event(other, shell::WindowEvent::Kind::zoom_changed);
  EXPECT_TRUE(app_.worker_names().empty());
  // start() was given no text, so the defaults found here were written during the start; the other
  // window's move and zoom added nothing to them.
  EXPECT_EQ(file(), settings_with(""));
}

}  // namespace
}  // namespace lumaro
