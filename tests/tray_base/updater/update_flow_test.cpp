#include "tray_base/updater/update_flow.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <latch>
#include <mutex>

#include "base/threads.h"
#include "tests/support/temp_dir.h"

namespace lumaro {
namespace {

using testing::TempDir;

// Everything the flow did, in order: log lines, boxes and events in one list.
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
  void emit_event(const std::string& name, const std::string& payload) override {
    journal_->add("event: " + name + " " + payload);
    if (on_event) on_event(payload);
  }
  Status restart(const LaunchInfo& launch) override {
    journal_->add("restart");
    restarted_with = launch;
    return restart_result;
  }
  Status restart_result = ok();
  LaunchInfo restarted_with;
  std::function<void(const std::string&)> on_event;

 private:
  std::shared_ptr<Journal> journal_;
};

class FakeUpdater : public UpdaterOps {
 public:
  struct Script {
    Result<std::optional<UpdateCandidate>> check = std::optional<UpdateCandidate>{};
    Status install = ok();
  };
  FakeUpdater(std::shared_ptr<Journal> journal, Script script, std::shared_ptr<QuitFlag> quit_flag)
      : journal_(std::move(journal)), script_(std::move(script)), quit_flag_(std::move(quit_flag)) {}

  Result<std::optional<UpdateCandidate>> check() override {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    journal_->add(std::string("check on thread ") + name);
    return script_.check;
  }
  Status download_and_install(const UpdateCandidate& candidate, const ProgressFn&,
                              const CompleteFn&) override {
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

UpdateCandidate candidate(const char* version) {
  UpdateCandidate c;
  c.current_version = *SemVer::parse("2.0.7");
  c.version = *SemVer::parse(version);
  return c;
}

class UpdateFlow : public ::testing::Test {
 protected:
  UpdateFlow() {
    TrayBaseConfig config;
    config.app_name = "Lumaro Calendar";
    state_ = *init_tray_state(config, dir_.path());
    state_->set_before_quit_hook([this] { journal_->add("before-quit hook"); });
    shell_ = std::make_shared<FakeShell>(journal_);
    context_.shell = shell_;
    context_.state = state_;
    context_.quit_flag = quit_flag_;
    context_.product_name = "Product";
    context_.running_version = "2.0.7";
    context_.is_release_build = true;
    context_.log = [journal = journal_](std::string_view line) { journal->add("log: " + std::string(line)); };
  }

  void script(FakeUpdater::Script s) {
    context_.make_updater = [journal = journal_, s,
                             quit_flag = quit_flag_](std::stop_token) -> Result<std::unique_ptr<UpdaterOps>> {
      return std::make_unique<FakeUpdater>(journal, s, quit_flag);
    };
  }

  // The journal without the fake updater's own check entries.
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (auto& e : journal_->entries()) {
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
  struct Case {
    const char* what;
    bool interactive;
    bool release_build;
    std::optional<std::string> unavailable;
    FakeUpdater::Script script;
    std::vector<std::string> expected;
  } cases[] = {
      {"background, up to date",
       false,
       true,
       std::nullopt,
       {},
       {R"(event: updater:status {"detail":"2.0.7","status":"uptodate"})"}},
      {"menu, up to date",
       true,
       true,
       std::nullopt,
       {},
       {R"(event: updater:status {"detail":null,"status":"checking"})",
        "box: " + title + "Up to Date | You're running the latest version (2.0.7).",
        R"(event: updater:status {"detail":"2.0.7","status":"uptodate"})"}},
      {"menu, endpoint unreachable",
       true,
       true,
       std::nullopt,
       {fail("GET https://r.example/latest.json: Couldn't connect")},
       {R"(event: updater:status {"detail":null,"status":"checking"})",
        "log: [updater] check failed: GET https://r.example/latest.json: Couldn't connect",
        "box: " + title +
            "Check for Updates | Could not check for updates.\n\nGET https://r.example/latest.json: Couldn't "
            "connect",
        R"(event: updater:status {"detail":"GET https://r.example/latest.json: Couldn't connect","status":"error"})"}},
      {"background, check fails",
       false,
       true,
       std::nullopt,
       {fail("Could not fetch a valid release JSON from the remote")},
       {"log: [updater] check failed: Could not fetch a valid release JSON from the remote",
        R"(event: updater:status {"detail":"Could not fetch a valid release JSON from the remote","status":"error"})"}},
      {"menu, no endpoints",
       true,
       true,
       "Updater does not have any endpoints set.",
       {},
       {"log: [updater] unavailable: Updater does not have any endpoints set.",
        "box: " + title +
            "Check for Updates | Could not check for updates.\n\nUpdater does not have any endpoints set.",
        R"(event: updater:status {"detail":"Updater does not have any endpoints set.","status":"error"})"}},
      {"background, no endpoints",
       false,
       true,
       "Updater does not have any endpoints set.",
       {},
       {"log: [updater] unavailable: Updater does not have any endpoints set.",
        R"(event: updater:status {"detail":"Updater does not have any endpoints set.","status":"error"})"}},
      {"background, newer release",
       false,
       true,
       std::nullopt,
       {candidate("2.1.0")},
       {"log: [updater] found 2.0.7 -> 2.1.0, downloading\u2026",
        R"(event: updater:status {"detail":"2.1.0","status":"available"})", "before-quit hook",
        "install 2.1.0 is_set=true quitting=false", "restart"}},
      {"menu, newer release",
       true,
       true,
       std::nullopt,
       {candidate("2.1.0")},
       {R"(event: updater:status {"detail":null,"status":"checking"})",
        "log: [updater] found 2.0.7 -> 2.1.0, downloading\u2026",
        "box: " + title +
            "Update Available | Version 2.1.0 is available (you have 2.0.7).\n\nDownloading and "
            "installing\u2026",
        R"(event: updater:status {"detail":"2.1.0","status":"available"})", "before-quit hook",
        "install 2.1.0 is_set=true quitting=false", "restart"}},
      {"menu, development build",
       true,
       false,
       std::nullopt,
       {candidate("2.1.0")},
       {R"(event: updater:status {"detail":null,"status":"checking"})",
        "log: [updater] found 2.0.7 -> 2.1.0, downloading\u2026",
        "box: " + title +
            "Update Available | Version 2.1.0 is available (you have 2.0.7).\n\nInstall a release build to "
            "apply updates.",
        R"(event: updater:status {"detail":"2.1.0","status":"available"})"}},
      {"background, development build",
       false,
       false,
       std::nullopt,
       {candidate("2.1.0")},
       {"log: [updater] found 2.0.7 -> 2.1.0, downloading\u2026",
        R"(event: updater:status {"detail":"2.1.0","status":"available"})"}},
      {"menu, signature fails",
       true,
       true,
       std::nullopt,
       {candidate("2.1.0"), fail("The signature was created with a different key than the one provided")},
       {R"(event: updater:status {"detail":null,"status":"checking"})",
        "log: [updater] found 2.0.7 -> 2.1.0, downloading\u2026",
        "box: " + title +
            "Update Available | Version 2.1.0 is available (you have 2.0.7).\n\nDownloading and "
            "installing\u2026",
        R"(event: updater:status {"detail":"2.1.0","status":"available"})", "before-quit hook",
        "install 2.1.0 is_set=true quitting=false",
        "log: [updater] install failed: The signature was created with a different key than the one provided",
        "box: " + title +
            "Update Failed | Could not install the update.\n\nThe signature was created with a different key "
            "than the one provided",
        R"(event: updater:status {"detail":"The signature was created with a different key than the one provided","status":"error"})"}},
      {"background, dpkg fails",
       false,
       true,
       std::nullopt,
       {candidate("2.1.0"), fail("dpkg -i: exited with status 1")},
       {"log: [updater] found 2.0.7 -> 2.1.0, downloading\u2026",
        R"(event: updater:status {"detail":"2.1.0","status":"available"})", "before-quit hook",
        "install 2.1.0 is_set=true quitting=false",
        "log: [updater] install failed: dpkg -i: exited with status 1",
        R"(event: updater:status {"detail":"dpkg -i: exited with status 1","status":"error"})"}},
  };
  for (const auto& c : cases) {
    journal_->clear();
    // A successful install leaves the flag set, so each case starts from a clear one.
    quit_flag_->exchange(false);
    quit_flag_->end_install();
    context_.is_release_build = c.release_build;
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

TEST_F(UpdateFlow, AFailedInstallLeavesTheApplicationAsItWas) {
  script({candidate("2.1.0"), fail("The signature verification failed")});
  check_for_updates(context_, false);
  EXPECT_FALSE(quit_flag_->is_set());
  // The hook ran once and is still registered, so the next quit runs it again.
  auto hook = state_->before_quit_hook(TrayBaseState::HookUse::share);
  ASSERT_TRUE(hook && *hook);
  std::vector<std::string> entries = seen();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "before-quit hook"), 1);
}

TEST_F(UpdateFlow, ASuccessfulInstallKeepsTheQuitFlagAndRestartsAsLaunched) {
  context_.launch = {"/opt/lumaro/lumaro-calendar", {"lumaro-calendar", "--hidden", "two words"}};
  script({candidate("2.1.0")});
  check_for_updates(context_, false);
  EXPECT_TRUE(quit_flag_->is_set());
  EXPECT_EQ(seen().back(), "restart");
  EXPECT_EQ(shell_->restarted_with.executable, "/opt/lumaro/lumaro-calendar");
  EXPECT_EQ(shell_->restarted_with.argv,
            (std::vector<std::string>{"lumaro-calendar", "--hidden", "two words"}));
}

TEST_F(UpdateFlow, ARestartThatFailsIsAnInstallFailure) {
  script({candidate("2.1.0")});
  shell_->restart_result = fail("restart", "Permission denied");
  check_for_updates(context_, true);
  EXPECT_FALSE(quit_flag_->is_set());
  auto entries = seen();
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries[entries.size() - 3], "log: [updater] install failed: restart: Permission denied");
  EXPECT_EQ(entries.back(),
            R"(event: updater:status {"detail":"restart: Permission denied","status":"error"})");
}

TEST_F(UpdateFlow, WithoutTrayStateTheProductNameTitlesTheBoxes) {
  context_.state = nullptr;
  script({});
  check_for_updates(context_, true);
  auto entries = seen();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1], "box: Product \u2014 Up to Date | You're running the latest version (2.0.7).");
}

TEST(EmitUpdateStatus, DetailThenStatusEscaped) {
  struct Recorder : UpdateShell {
    void show_info_dialog(const std::string&, const std::string&) override {}
    void emit_event(const std::string& name, const std::string& payload) override {
      events.push_back(name + " " + payload);
    }
    std::vector<std::string> events;
  } shell;
  emit_update_status(shell, "checking", std::nullopt);
  emit_update_status(shell, "error", "GET \"x\": line\nbreak \\ done");
  EXPECT_EQ(shell.events,
            (std::vector<std::string>{
                R"(updater:status {"detail":null,"status":"checking"})",
                R"(updater:status {"detail":"GET \"x\": line\nbreak \\ done","status":"error"})"}));
}

TEST_F(UpdateFlow, TheLoopChecksAtOnceAndAfterEveryPauseEvenAfterAFailure) {
  script({fail("GET https://r.example/latest.json: Couldn't connect")});
  std::vector<std::chrono::seconds> pauses;
  run_update_loop(std::make_shared<const UpdateContext>(context_), [&](std::chrono::seconds pause) {
    pauses.push_back(pause);
    return pauses.size() < 3;
  });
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
       {R"(event: updater:status {"detail":null,"status":"checking"})",
        "log: [updater] stopped: GET https://r.example/latest.json: cancelled"}},
      {"a release is found, no install begins",
       false,
       {candidate("2.1.0")},
       {R"(event: updater:status {"detail":null,"status":"checking"})",
        "log: [updater] found 2.0.7 -> 2.1.0, downloading\u2026",
        "box: " + title +
            "Update Available | Version 2.1.0 is available (you have 2.0.7).\n\nDownloading and "
            "installing\u2026",
        R"(event: updater:status {"detail":"2.1.0","status":"available"})",
        "log: [updater] stopped: before the download of 2.1.0"}},
      {"the download is cancelled",
       true,
       {candidate("2.1.0"), fail("GET https://r.example/p.deb: cancelled")},
       {R"(event: updater:status {"detail":null,"status":"checking"})",
        "log: [updater] found 2.0.7 -> 2.1.0, downloading\u2026",
        "box: " + title +
            "Update Available | Version 2.1.0 is available (you have 2.0.7).\n\nDownloading and "
            "installing\u2026",
        R"(event: updater:status {"detail":"2.1.0","status":"available"})", "before-quit hook",
        "install 2.1.0 is_set=true quitting=false",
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
            (std::vector<std::string>{"check on thread updater",
                                      R"(event: updater:status {"detail":"2.0.7","status":"uptodate"})"}));
  EXPECT_EQ(pauses, std::vector<std::chrono::seconds>{std::chrono::seconds(86400)});
}

TEST_F(UpdateFlow, TheApplicationsStopEndsTheBackgroundPause) {
  script({});
  auto checked = std::make_shared<std::latch>(1);
  shell_->on_event = [checked](const std::string&) { checked->count_down(); };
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
  start_update_thread(context, spawn_on(workers), [](std::chrono::seconds) { return true; });
  start_manual_update_check(context, spawn_on(workers));
  EXPECT_EQ(workers.size(), 0u);
  EXPECT_TRUE(journal_->entries().empty());
}

TEST_F(UpdateFlow, TwoManualChecksRunIndependently) {
  script({});
  auto finished = std::make_shared<std::latch>(2);
  shell_->on_event = [finished](const std::string& payload) {
    if (payload.find("uptodate") != std::string::npos) finished->count_down();
  };
  auto context = std::make_shared<const UpdateContext>(context_);
  Workers workers;
  start_manual_update_check(context, spawn_on(workers));
  start_manual_update_check(context, spawn_on(workers));
  finished->wait();
  workers.stop_and_join();
  auto all = journal_->entries();
  EXPECT_EQ(std::count(all.begin(), all.end(), "check on thread update-check"), 2);
  auto entries = seen();
  EXPECT_EQ(std::count(entries.begin(), entries.end(),
                       R"(event: updater:status {"detail":null,"status":"checking"})"),
            2);
  EXPECT_EQ(std::count(entries.begin(), entries.end(),
                       "box: Lumaro Calendar \u2014 Up to Date | You're running the latest version (2.0.7)."),
            2);
}

TEST(MakeUpdateContext, UsesTheBuildAndKeepsTheLaunch) {
  UpdaterBuild build;
  build.product_name = "Lumaro Calendar";
  build.version = "2.0.7";
  build.installer_kind = "deb";
  build.release_build = false;
  LaunchInfo launch{"/usr/bin/lumaro-calendar", {"lumaro-calendar", "--hidden"}};
  UpdaterSettings settings;  // no endpoints
  std::stop_source shutdown;
  auto context = make_update_context(nullptr, nullptr, std::make_shared<QuitFlag>(), settings, build, launch,
                                     shutdown.get_token());
  EXPECT_EQ(context.product_name, "Lumaro Calendar");
  EXPECT_EQ(context.running_version, "2.0.7");
  EXPECT_FALSE(context.is_release_build);
  EXPECT_EQ(context.launch.executable, "/usr/bin/lumaro-calendar");
  EXPECT_EQ(context.launch.argv, launch.argv);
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
  build.installer_kind = "deb";
  UpdaterSettings settings;
  // Nothing listens on these ports: without the stop the check would end with a connection error.
  settings.endpoints = {"https://127.0.0.1:1/latest.json", "https://127.0.0.1:2/latest.json"};
  std::stop_source shutdown;
  shutdown.request_stop();
  auto context = make_update_context(nullptr, nullptr, std::make_shared<QuitFlag>(), settings, build, {},
                                     shutdown.get_token());
  auto updater = context.make_updater(context.stop);
  ASSERT_TRUE(updater.has_value()) << updater.error();
  auto checked = (*updater)->check();
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), "GET https://127.0.0.1:1/latest.json: cancelled");
}

}  // namespace
}  // namespace lumaro
