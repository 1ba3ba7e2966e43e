#include "tray_base/updater/update_flow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "base/threads.h"
#include "tests/support/latch.h"
#include "tests/support/os_files.h"
#include "tests/support/temp_dir.h"

namespace lumaro {
namespace {

using testing::TempDir;

// Everything the flow did, in order: log lines, boxes and statuses in one list.
class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }
  // Returns a copy taken under the lock, so a test can go through it while a worker thread is
  // still adding entries.
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

class FakeShell : public UpdateShell {
 public:
  explicit FakeShell(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  void show_info_dialog(const std::string& title, const std::string& text) override {
    journal_->add("box: " + title + " | " + text);
  }
  void report_status(UpdateStatus status) override {
    journal_->add("status: " + std::string(update_status_name(status.kind)) +
                  (status.detail ? " | " + *status.detail : std::string()));
    if (on_status) on_status();
  }
  void offer_update(const std::string& title, const std::string& body,
                    std::function<void()> install) override {
    journal_->add("offer: " + title + " | " + body);
    offered_install = std::move(install);
  }
  Status restart() override {
    journal_->add("restart");
    return restart_result;
  }
  void exit_for_installer() override { journal_->add("exit for the installer"); }
  Status restart_result = ok();
  std::function<void()> offered_install;
  std::function<void()> on_status;

 private:
  std::shared_ptr<Journal> journal_;
};

// Plays a fixed script instead of downloading anything. It journals the calling thread and the
// state of the quit flag at the moment of each call, which could not be told from the end result.
class FakeUpdater : public UpdaterOps {
 public:
  // The fields are filled in order by the tests' braces: {} means up to date, {fail(...)} a check
  // that fails, {candidate("2.1.0")} a release that installs, and a second fail(...) an install
  // that fails.
  struct Script {
    // Holds a successful result with an empty optional inside: the check worked and found nothing
    // newer. A failed check is a different state, the error of the Result.
    Result<std::optional<UpdateCandidate>> check = std::optional<UpdateCandidate>{};
    Status install = ok();
    std::function<void()> during_check;
  };
  FakeUpdater(std::shared_ptr<Journal> journal, Script script, std::shared_ptr<QuitFlag> quit_flag)
      : journal_(std::move(journal)), script_(std::move(script)), quit_flag_(std::move(quit_flag)) {}

  Result<std::optional<UpdateCandidate>> check() override {
    journal_->add("check on thread " + testing::current_thread_name());
    // Runs while the flow is in the middle of its check, so a test can hold it there.
    if (script_.during_check) script_.during_check();
    return script_.check;
  }
  Status download_and_install(const UpdateCandidate& candidate, const ProgressFn&,
                              const CompleteFn&) override {
    // The tests expect is_set=true with quitting=false here: the flag is already set when the
    // install begins, yet the application does not count as quitting.
    journal_->add("install " + candidate.version.text() +
                  " is_set=" + (quit_flag_->is_set() ? "true" : "false") +
                  " quitting=" + (quit_flag_->quitting() ? "true" : "false"));
    return script_.install;
  }

 private:
  std::shared_ptr<Journal> journal_;
  Script script_;
  std::shared_ptr<QuitFlag> quit_flag_;
};

// A release offered to a running 2.0.7, the same version as the fixture's running_version. The
// version must parse, as the result is dereferenced unchecked.
UpdateCandidate candidate(const char* version, std::optional<std::string> notes = std::nullopt) {
  UpdateCandidate c;
  c.current_version = *SemVer::parse("2.0.7");
  c.version = *SemVer::parse(version);
  c.notes = std::move(notes);
  return c;
}

class UpdateFlow : public ::testing::Test {
 protected:
  // The members with initialisers, such as journal_ and quit_flag_, exist before this body runs,
  // so the hook and the context can take hold of them here.
  UpdateFlow() {
    TrayBaseConfig config;
    config.app_name = "Lumaro Calendar";
    state_ = *init_tray_state(config, dir_.path());
    state_->set_before_quit_hook([this] { journal_->add("before-quit hook"); });
    shell_ = std::make_shared<FakeShell>(journal_);
    context_.shell = shell_;
    context_.state = state_;
    context_.quit_flag = quit_flag_;
    // Differs from app_name on purpose of the tests: a box titled "Product" shows that the name
    // did not come from the tray state.
    context_.product_name = "Product";
    context_.running_version = "2.0.7";
    context_.log = [journal = journal_](std::string_view line) { journal->add("log: " + std::string(line)); };
  }

  void script(FakeUpdater::Script s) {
    // Makes a new fake for each check from a copy of the script, so repeated checks get the same
    // answers. Tests that copy context_ call script() first, because the copy takes the factory as
    // it is then.
    context_.make_updater = [journal = journal_, s,
                             quit_flag = quit_flag_](std::stop_token) -> Result<std::unique_ptr<UpdaterOps>> {
      return std::make_unique<FakeUpdater>(journal, s, quit_flag);
    };
  }

  // The journal without the fake updater's own check entries.
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (auto& e : journal_->entries()) {
      // That entry names the thread, which for a direct call is whichever thread runs the test;
      // tests that care about the name read the journal itself.
      if (!e.starts_with("check on thread")) out.push_back(e);
    }
    return out;
  }

  TempDir dir_;
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  std::shared_ptr<TrayBaseState> state_;
  std::shared_ptr<QuitFlag> quit_flag_ = std::make_shared<QuitFlag>();
  std::shared_ptr<FakeShell> shell_;
  UpdateContext context_;
};

TEST_F(UpdateFlow, OutcomesInOrder) {
  const std::string title = "Lumaro Calendar \u2014 ";
  const std::string checking = "status: checking";
  const std::string available = "status: available | 2.1.0";
  const std::string downloading = "log: [updater] found 2.0.7 -> 2.1.0, downloading\u2026";
  const std::string installing_box =
      "box: " + title +
      "Update Available | Version 2.1.0 is available (you have 2.0.7).\n\nDownloading and "
      "installing\u2026";
  const InstallRoute install = InstallRoute::install;
  enum Background { offers, installs };
  struct Case {
    const char* what;
    bool interactive;
    InstallRoute route;
    Background background;
    std::optional<std::string> unavailable;
    FakeUpdater::Script script;
    std::vector<std::string> expected;
  } cases[] = {
      {"background, up to date", false, install, offers, std::nullopt, {}, {"status: uptodate | 2.0.7"}},
      {"menu, up to date",
       true,
       install,
       offers,
       std::nullopt,
       {},
       {checking, "box: " + title + "Up to Date | You're running the latest version (2.0.7).",
        "status: uptodate | 2.0.7"}},
      {"menu, endpoint unreachable",
       true,
       install,
       offers,
       std::nullopt,
       {fail("GET https://r.example/latest.json: Couldn't connect")},
       {checking, "log: [updater] check failed: GET https://r.example/latest.json: Couldn't connect",
        "box: " + title +
            "Check for Updates | Could not check for updates.\n\nGET https://r.example/latest.json: Couldn't "
            "connect",
        "status: error | GET https://r.example/latest.json: Couldn't connect"}},
      {"background, check fails",
       false,
       install,
       offers,
       std::nullopt,
       {fail("Could not fetch a valid release JSON from the remote")},
       {"log: [updater] check failed: Could not fetch a valid release JSON from the remote",
        "status: error | Could not fetch a valid release JSON from the remote"}},
      {"menu, no endpoints",
       true,
       install,
       offers,
       "Updater does not have any endpoints set.",
       {},
       {"log: [updater] unavailable: Updater does not have any endpoints set.",
        "box: " + title +
            "Check for Updates | Could not check for updates.\n\nUpdater does not have any endpoints set.",
        "status: error | Updater does not have any endpoints set."}},
      {"background, no endpoints",
       false,
       install,
       offers,
       "Updater does not have any endpoints set.",
       {},
       {"log: [updater] unavailable: Updater does not have any endpoints set.",
        "status: error | Updater does not have any endpoints set."}},
      // Nothing is downloaded and no password is asked for until the user chooses to install.
      {"background, newer release, offered",
       false,
       install,
       offers,
       std::nullopt,
       {candidate("2.1.0", "Faster week view")},
       {"log: [updater] found 2.0.7 -> 2.1.0, offered for install", available,
        "offer: Lumaro Calendar 2.1.0 is available | Faster week view"}},
      {"background, newer release without notes, offered",
       false,
       install,
       offers,
       std::nullopt,
       {candidate("2.1.0")},
       {"log: [updater] found 2.0.7 -> 2.1.0, offered for install", available,
        "offer: Lumaro Calendar 2.1.0 is available | A new version is ready to install."}},
      {"background, newer release, installed at once",
       false,
       install,
       installs,
       std::nullopt,
       {candidate("2.1.0")},
       {downloading, available, "before-quit hook", "install 2.1.0 is_set=true quitting=false", "restart"}},
      {"menu, newer release",
       true,
       install,
       offers,
       std::nullopt,
       {candidate("2.1.0")},
       {checking, downloading, installing_box, available, "before-quit hook",
        "install 2.1.0 is_set=true quitting=false", "restart"}},
      {"menu, development build",
       true,
       InstallRoute::development_build,
       offers,
       std::nullopt,
       {candidate("2.1.0")},
       {checking, downloading,
        "box: " + title +
            "Update Available | Version 2.1.0 is available (you have 2.0.7).\n\nInstall a release build to "
            "apply updates.",
        available}},
      {"background, development build",
       false,
       InstallRoute::development_build,
       installs,
       std::nullopt,
       {candidate("2.1.0")},
       {downloading, available}},
      {"menu, copy that does not install",
       true,
       InstallRoute::not_installed,
       offers,
       std::nullopt,
       {candidate("2.1.0")},
       {checking, "log: [updater] found 2.0.7 -> 2.1.0, not installed: REASON",
        "box: " + title + "Update Available | Version 2.1.0 is available (you have 2.0.7).\n\nADVICE",
        available}},
      {"background, copy that does not install",
       false,
       InstallRoute::not_installed,
       installs,
       std::nullopt,
       {candidate("2.1.0")},
       {"log: [updater] found 2.0.7 -> 2.1.0, not installed: REASON", available}},
      {"menu, signature fails",
       true,
       install,
       offers,
       std::nullopt,
       {candidate("2.1.0"), fail("The signature was created with a different key than the one provided")},
       {checking, downloading, installing_box, available, "before-quit hook",
        "install 2.1.0 is_set=true quitting=false",
        "log: [updater] install failed: The signature was created with a different key than the one provided",
        "box: " + title +
            "Update Failed | Could not install the update.\n\nThe signature was created with a different key "
            "than the one provided",
        "status: error | The signature was created with a different key than the one provided"}},
      {"background install at once, install fails",
       false,
       install,
       installs,
       std::nullopt,
       {candidate("2.1.0"), fail("apt-get install: exited with status 100")},
       {downloading, available, "before-quit hook", "install 2.1.0 is_set=true quitting=false",
        "log: [updater] install failed: apt-get install: exited with status 100",
        "status: error | apt-get install: exited with status 100"}},
  };
  context_.not_installed_reason = "REASON";
  context_.not_installed_advice = "ADVICE";
  for (const auto& c : cases) {
    journal_->clear();
    // A successful install leaves the flag set, so each case starts from a clear one.
    quit_flag_->exchange(false);
    quit_flag_->end_install();
    context_.route = c.route;
    context_.offer_in_background = c.background == offers;
    script(c.script);
    if (c.unavailable) {
      context_.make_updater = [text =
                                   *c.unavailable](std::stop_token) -> Result<std::unique_ptr<UpdaterOps>> {
        return fail(text);
      };
    }
    check_for_updates(context_, c.interactive);
    EXPECT_EQ(seen(), c.expected) << c.what;
  }
}

TEST(InstallRoute, OnlyAPackagedCopyRunningFromItsPlaceInstalls) {
  struct Case {
    const char* kind;
    bool release_build;
    const char* running;
    InstallRoute route;
    const char* reason;
  } cases[] = {
      {"deb", true, "/usr/bin/lumaro-calendar", InstallRoute::install, ""},
      {"deb", true, "/home/me/src/build/app/lumaro-calendar", InstallRoute::not_installed,
       "this copy does not run from /usr/bin/lumaro-calendar"},
      {"", true, "/usr/bin/lumaro-calendar", InstallRoute::not_installed, "this copy was built from source"},
      {"", true, "/home/me/src/build/app/lumaro-calendar", InstallRoute::not_installed,
       "this copy was built from source"},
      {"deb", false, "/usr/bin/lumaro-calendar", InstallRoute::development_build, ""},
      {"nsis", true, "C:\\Users\\me\\AppData\\Local\\Lumaro Calendar\\lumaro-calendar.exe",
       InstallRoute::install, ""},
      {"msi", true, "D:\\Apps\\lumaro-calendar.exe", InstallRoute::install, ""},
  };
  for (const auto& c : cases) {
    UpdaterBuild build;
    build.installer_kind = parse_installer_kind(c.kind).value();
    build.release_build = c.release_build;
    InstallRouteInfo info = install_route(build, c.running);
    EXPECT_EQ(info.route, c.route) << c.kind << " " << c.running;
    EXPECT_EQ(info.reason, c.reason) << c.kind << " " << c.running;
    EXPECT_EQ(info.advice.empty(), c.route != InstallRoute::not_installed) << c.kind << " " << c.running;
  }
}

TEST_F(UpdateFlow, AFailedInstallLeavesTheApplicationAsItWas) {
  // The check succeeds and the install fails, so the flow has already run the hook and set the
  // flag when the error comes back.
  script({candidate("2.1.0"), fail("The signature verification failed")});
  check_for_updates(context_, true);
  EXPECT_FALSE(quit_flag_->is_set());
  // The hook ran once and is still registered, so the next quit runs it again.
  auto hook = state_->before_quit_hook(TrayBaseState::HookUse::share);
  ASSERT_TRUE(hook && *hook);
  std::vector<std::string> entries = seen();
  // Counts the run before the install; the failure itself must not run the hook a second time.
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "before-quit hook"), 1);
}

TEST_F(UpdateFlow, ASuccessfulInstallKeepsTheQuitFlagAndRestarts) {
  script({candidate("2.1.0")});
  check_for_updates(context_, true);
  // Only a failed or stopped install clears the flag again; here it stays set with the restart as
  // the last step.
  EXPECT_TRUE(quit_flag_->is_set());
  EXPECT_EQ(seen().back(), "restart");
}

// A Windows installer waits for this process to end: the session is saved once, before the
// installer starts, and the process then goes at once instead of quitting (and saving) again.
TEST_F(UpdateFlow, AStartedInstallerIsFollowedByAnExitAtOnceAfterASingleSave) {
  // As make_update_context sets up a Windows copy.
  context_.after_install = AfterInstall::exit_for_installer;
  context_.offer_in_background = false;
  for (bool interactive : {false, true}) {
    journal_->clear();
    quit_flag_->end_install();
    script({candidate("2.1.0")});
    check_for_updates(context_, interactive);
    std::vector<std::string> entries = seen();
    ASSERT_GE(entries.size(), 3u) << interactive;
    EXPECT_EQ(std::vector<std::string>(entries.end() - 3, entries.end()),
              (std::vector<std::string>{"before-quit hook", "install 2.1.0 is_set=true quitting=false",
                                        "exit for the installer"}))
        << interactive;
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "before-quit hook"), 1) << interactive;
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "restart"), 0) << interactive;
  }
  // An installer that could not start leaves the application running, with nothing ended.
  journal_->clear();
  script({candidate("2.1.0"), fail("start installer: Access is denied.")});
  check_for_updates(context_, true);
  std::vector<std::string> entries = seen();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "exit for the installer"), 0);
  EXPECT_FALSE(quit_flag_->is_set());
  EXPECT_EQ(entries.back(), "status: error | start installer: Access is denied.");
}

TEST(MakeUpdateContext, AWindowsCopyExitsForItsInstallerAndALinuxCopyRestarts) {
  struct Case {
    const char* kind;
    AfterInstall after;
  } cases[] = {
      {"nsis", AfterInstall::exit_for_installer},
      {"msi", AfterInstall::exit_for_installer},
      {"deb", AfterInstall::restart},
      {"", AfterInstall::restart},
  };
  for (const auto& c : cases) {
    UpdaterBuild build;
    build.version = "2.0.7";
    build.installer_kind = parse_installer_kind(c.kind).value();
    auto context = make_update_context(nullptr, nullptr, std::make_shared<QuitFlag>(), UpdaterSettings{},
                                       build, "/usr/bin/lumaro-calendar", {});
    EXPECT_EQ(context.after_install, c.after) << c.kind;
  }
}

TEST_F(UpdateFlow, ARestartThatFailsIsAnInstallFailure) {
  script({candidate("2.1.0")});
  shell_->restart_result = fail("restart", "post: event loop has ended");
  check_for_updates(context_, true);
  EXPECT_FALSE(quit_flag_->is_set());
  auto entries = seen();
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries[entries.size() - 3],
            "log: [updater] install failed: restart: post: event loop has ended");
  EXPECT_EQ(entries.back(), "status: error | restart: post: event loop has ended");
}

TEST_F(UpdateFlow, AnInstallThatEndsAfterShutdownBeganNeverRestarts) {
  std::stop_source shutdown;
  context_.stop = shutdown.get_token();
  // The user quits while the install runs (the root helper finished on its own).
  state_->set_before_quit_hook([this, &shutdown] {
    journal_->add("before-quit hook");
    shutdown.request_stop();
  });
  // The fake install pays no heed to the stop and reports success, so the flow has an installed
  // release and a shutdown under way at the same time.
  script({candidate("2.1.0")});
  check_for_updates(context_, true);
  auto entries = seen();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "restart"), 0);
  EXPECT_EQ(entries.back(), "log: [updater] stopped: 2.1.0 was installed; no restart at shutdown");
}

TEST_F(UpdateFlow, WithoutTrayStateTheProductNameTitlesTheBoxes) {
  context_.state = nullptr;
  script({});
  check_for_updates(context_, true);
  auto entries = seen();
  // The three are the "checking" event, the box and the "uptodate" event, which puts the box at
  // index 1.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1], "box: Product \u2014 Up to Date | You're running the latest version (2.0.7).");
}

TEST_F(UpdateFlow, TheLoopChecksAtOnceAndAfterEveryPauseEvenAfterAFailure) {
  script({fail("GET https://r.example/latest.json: Couldn't connect")});
  std::vector<std::chrono::seconds> pauses;
  // The callback stands in for the pause between checks and returns whether to go on. It sees
  // sizes 1, 2 and 3 and answers true, true, false, so there are three checks and three pauses,
  // and no time passes.
  run_update_loop(std::make_shared<const UpdateContext>(context_), [&](std::chrono::seconds pause) {
    pauses.push_back(pause);
    return pauses.size() < 3;
  });
  // 86400 seconds are one day, and a failed check does not change the pause.
  EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>(3, std::chrono::seconds(86400))));
  auto entries = seen();
  EXPECT_EQ(std::count(entries.begin(), entries.end(),
                       "log: [updater] check failed: GET https://r.example/latest.json: Couldn't connect"),
            3);
}

TEST_F(UpdateFlow, AtShutdownACheckEndsWithALogLineOnly) {
  const std::string title = "Lumaro Calendar \u2014 ";
  struct Case {
    const char* what;
    bool stop_at_hook;  // false: stopped before the check
    FakeUpdater::Script script;
    std::vector<std::string> expected;
  } cases[] = {
      {"the check is cancelled",
       false,
       {fail("GET https://r.example/latest.json: cancelled")},
       {"status: checking", "log: [updater] stopped: GET https://r.example/latest.json: cancelled"}},
      {"a release is found, no install begins",
       false,
       {candidate("2.1.0")},
       {"status: checking", "log: [updater] found 2.0.7 -> 2.1.0, downloading\u2026",
        "box: " + title +
            "Update Available | Version 2.1.0 is available (you have 2.0.7).\n\nDownloading and "
            "installing\u2026",
        "status: available | 2.1.0", "log: [updater] stopped: before the download of 2.1.0"}},
      {"the download is cancelled",
       true,
       {candidate("2.1.0"), fail("GET https://r.example/p.deb: cancelled")},
       {"status: checking", "log: [updater] found 2.0.7 -> 2.1.0, downloading\u2026",
        "box: " + title +
            "Update Available | Version 2.1.0 is available (you have 2.0.7).\n\nDownloading and "
            "installing\u2026",
        "status: available | 2.1.0", "before-quit hook", "install 2.1.0 is_set=true quitting=false",
        "log: [updater] stopped: GET https://r.example/p.deb: cancelled"}},
  };
  for (const auto& c : cases) {
    journal_->clear();
    std::stop_source shutdown;
    context_.stop = shutdown.get_token();
    if (c.stop_at_hook) {
      state_->set_before_quit_hook([this, &shutdown] {
        journal_->add("before-quit hook");
        shutdown.request_stop();
      });
    } else {
      shutdown.request_stop();
    }
    script(c.script);
    check_for_updates(context_, /*interactive=*/true);
    EXPECT_EQ(seen(), c.expected) << c.what;
    EXPECT_FALSE(quit_flag_->is_set()) << c.what;
    state_->set_before_quit_hook([this] { journal_->add("before-quit hook"); });
  }
}

// The spawner the application passes: threads it owns, named as asked.
SpawnFn spawn_on(Workers& workers) {
  // Keeps a reference, so workers must outlive every use of the returned function. A refused start
  // is passed back to the caller as the spawner reports it.
  return [&workers](const std::string& name, std::function<void()> work) {
    return workers.spawn(name, std::move(work));
  };
}

TEST_F(UpdateFlow, TheBackgroundThreadIsNamedUpdaterAndEndsWhenTheWaitSaysSo) {
  script({});
  std::vector<std::chrono::seconds> pauses;
  Workers workers;
  start_update_thread(std::make_shared<const UpdateContext>(context_), spawn_on(workers),
                      [&pauses](std::chrono::seconds pause) {
                        pauses.push_back(pause);
                        return false;
                      });
  workers.stop_and_join();
  EXPECT_EQ(journal_->entries(),
            (std::vector<std::string>{"check on thread updater", "status: uptodate | 2.0.7"}));
  EXPECT_EQ(pauses, std::vector<std::chrono::seconds>{std::chrono::seconds(86400)});
}

TEST_F(UpdateFlow, TheApplicationsStopEndsTheBackgroundPause) {
  script({});
  auto checked = std::make_shared<testing::Latch>(1);
  shell_->on_status = [checked] { checked->count_down(); };
  Workers workers;
  start_update_thread(std::make_shared<const UpdateContext>(context_), spawn_on(workers),
                      [&workers](std::chrono::seconds pause) { return workers.wait_for(pause); });
  checked->wait();
  // The loop now waits out a day unless the stop wakes it; the join would hang otherwise.
  workers.stop_and_join();
  auto entries = journal_->entries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "check on thread updater"), 1);
}

TEST_F(UpdateFlow, AThreadThatCannotStartIsIgnored) {
  script({});
  Workers workers;
  workers.request_stop();  // refuses new threads from now on
  auto context = std::make_shared<const UpdateContext>(context_);
  // This wait would keep the loop going for ever, so a thread that did start would not end by
  // itself.
  start_update_thread(context, spawn_on(workers), [](std::chrono::seconds) { return true; });
  start_manual_update_check(context, spawn_on(workers));
  EXPECT_EQ(workers.size(), 0u);
  // Neither start function may leave a trace when the spawner refuses: no check, no event, no box.
  EXPECT_TRUE(journal_->entries().empty());
}

TEST_F(UpdateFlow, OneCheckAtATimeASecondRequestSaysSo) {
  // The first check is held inside its request until the others have been turned away.
  testing::Latch others_done(1);
  auto first_checking = std::make_shared<testing::Latch>(1);
  FakeUpdater::Script held{candidate("2.1.0"), ok(), [&] {
                             first_checking->count_down();
                             others_done.wait();
                           }};
  script(held);
  context_.offer_in_background = true;
  auto context = std::make_shared<const UpdateContext>(context_);
  Workers workers;
  start_manual_update_check(context, spawn_on(workers));
  first_checking->wait();
  check_for_updates(*context, /*interactive=*/true);   // a second click on the menu item
  check_for_updates(*context, /*interactive=*/false);  // the background check
  const auto turned_away = seen();
  others_done.count_down();
  workers.stop_and_join();

  EXPECT_EQ(turned_away, (std::vector<std::string>{
                             "status: checking",
                             "box: Lumaro Calendar \u2014 Check for Updates | A check for updates is "
                             "running already."}));
  auto all = journal_->entries();
  EXPECT_EQ(std::count(all.begin(), all.end(), "check on thread update-check"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "install 2.1.0 is_set=true quitting=false"), 1);

  // Once it has ended the next check runs.
  journal_->clear();
  script({});
  check_for_updates(*std::make_shared<const UpdateContext>(context_), false);
  EXPECT_EQ(seen(), (std::vector<std::string>{"status: uptodate | 2.0.7"}));
}

TEST_F(UpdateFlow, WhileAnInstallRunsASecondRequestNamesTheVersion) {
  // Copied before the factory below is set. The nested request has to be turned away before it
  // would need an updater.
  auto context = std::make_shared<const UpdateContext>(context_);
  // The second request comes while the package is being installed.
  context_.make_updater = [this, context](std::stop_token) -> Result<std::unique_ptr<UpdaterOps>> {
    // Extends the fake so that the second request comes from inside the install, after the check
    // has ended. It runs on the same thread as the first, so a flow that waited for its turn
    // instead of answering at once would block itself.
    struct Installing : FakeUpdater {
      using FakeUpdater::FakeUpdater;
      std::function<void()> during_install;
      Status download_and_install(const UpdateCandidate& c, const ProgressFn& p,
                                  const CompleteFn& d) override {
        during_install();
        return FakeUpdater::download_and_install(c, p, d);
      }
    };
    auto updater =
        std::make_unique<Installing>(journal_, FakeUpdater::Script{candidate("2.1.0")}, quit_flag_);
    updater->during_install = [context] { check_for_updates(*context, true); };
    return std::unique_ptr<UpdaterOps>(std::move(updater));
  };
  // `context` shares the gate with context_, whose updater makes the nested request.
  check_for_updates(context_, true);
  auto entries = seen();
  EXPECT_EQ(
      std::count(entries.begin(), entries.end(),
                 "box: Lumaro Calendar \u2014 Check for Updates | Version 2.1.0 is being installed already."),
      1);
}

TEST_F(UpdateFlow, TheOfferedInstallRunsAnInteractiveCheckThatInstalls) {
  script({candidate("2.1.0")});
  Workers workers;
  // Must be set before the context is shared: accepting the offer starts its check through this
  // spawner.
  context_.spawn = spawn_on(workers);
  auto context = share_update_context(context_);
  check_for_updates(*context, /*interactive=*/false);
  ASSERT_TRUE(shell_->offered_install);
  // The four are the thread entry, the log line of the find, the "available" event and the offer.
  EXPECT_EQ(journal_->entries().size(), 4u) << "offered only: nothing installed";

  journal_->clear();
  shell_->offered_install();  // the user chose "Install"
  workers.stop_and_join();
  auto all = journal_->entries();
  // Accepting does not reuse the release found earlier: a new check runs on a thread named
  // update-check, as from the menu, and then installs.
  EXPECT_EQ(std::count(all.begin(), all.end(), "check on thread update-check"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "install 2.1.0 is_set=true quitting=false"), 1);
  EXPECT_EQ(all.back(), "restart");

  // An offer that outlives the application does nothing.
  auto install = shell_->offered_install;
  // The callback was copied out first, and the workers have been joined. Calling it with the
  // context released must leave the journal empty.
  context.reset();
  journal_->clear();
  install();
  EXPECT_TRUE(journal_->entries().empty());
}

TEST(MakeUpdateContext, UsesTheBuildAndTheRunningProgram) {
  UpdaterBuild build;
  build.product_name = "Lumaro Calendar";
  build.version = "2.0.7";
  build.installer_kind = InstallerKind::deb;
  UpdaterSettings settings;  // no endpoints
  std::stop_source shutdown;
  auto context = make_update_context(nullptr, nullptr, std::make_shared<QuitFlag>(), settings, build,
                                     "/tmp/build/app/lumaro-calendar", shutdown.get_token());
  EXPECT_EQ(context.product_name, "Lumaro Calendar");
  EXPECT_EQ(context.running_version, "2.0.7");
  EXPECT_EQ(context.route, InstallRoute::not_installed);
  EXPECT_EQ(context.not_installed_reason, "this copy does not run from /usr/bin/lumaro-calendar");
  EXPECT_TRUE(context.offer_in_background);
  auto updater = context.make_updater(context.stop);
  ASSERT_FALSE(updater.has_value());
  EXPECT_EQ(updater.error(), "Updater does not have any endpoints set.");
  shutdown.request_stop();
  EXPECT_TRUE(context.stop.stop_requested());
}

TEST(MakeUpdateContext, TheStopReachesTheUpdatersTransfers) {
  UpdaterBuild build;
  build.product_name = "Lumaro Calendar";
  build.version = "2.0.7";
  build.installer_kind = InstallerKind::deb;
  UpdaterSettings settings;
  // Nothing listens on these ports: without the stop the check would end with a connection error.
  settings.endpoints = {"https://127.0.0.1:1/latest.json", "https://127.0.0.1:2/latest.json"};
  std::stop_source shutdown;
  shutdown.request_stop();
  auto context = make_update_context(nullptr, nullptr, std::make_shared<QuitFlag>(), settings, build,
                                     "/usr/bin/lumaro-calendar", shutdown.get_token());
  auto updater = context.make_updater(context.stop);
  ASSERT_TRUE(updater.has_value()) << updater.error();
  auto checked = (*updater)->check();
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), "GET https://127.0.0.1:1/latest.json: cancelled");
}

}  // namespace
}  // namespace lumaro
