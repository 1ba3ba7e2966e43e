// Launch at login on Windows, against the real registry of the test's prefix, read back with the
// system's own reg tool as well as through the class.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "base/paths.h"
#include "base/wide.h"
#include "tray_base/launch_at_login.h"

namespace lumaro {
namespace {

constexpr const char* kProduct = "Lumaro Calendar";
constexpr const char* kProgram = "C:\\Program Files\\Lumaro Calendar\\lumaro-calendar.exe";

struct ToolRun {
  int status = -1;
  std::string output;
};

// Runs a command line through the command interpreter and takes its output.
ToolRun run(const std::string& command) {
  ToolRun result;
  FILE* pipe = ::_wpopen(widen(command + " 2>&1").c_str(), L"rb");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  result.status = ::_pclose(pipe);
  return result;
}

ToolRun query_run_value(const std::string& name) {
  return run("reg query \"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\" /v \"" + name + "\"");
}

constexpr const char* kApprovedKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

ToolRun query_approved_value(const std::string& name) {
  return run(std::string("reg query \"") + kApprovedKey + "\" /v \"" + name + "\"");
}

class RunKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(RunKeyLaunchAtLogin(kProduct, kProgram).disable().has_value());
    forget_approval();
  }
  void TearDown() override {
    (void)RunKeyLaunchAtLogin(kProduct, kProgram).disable();
    forget_approval();
  }
  static void forget_approval() {
    (void)run(std::string("reg delete \"") + kApprovedKey + "\" /v \"" + kProduct + "\" /f");
  }
};

TEST_F(RunKeyTest, EnableWritesTheQuotedProgramUnderTheProductNameAndDisableRemovesIt) {
  RunKeyLaunchAtLogin login(kProduct, kProgram);
  EXPECT_EQ(login.is_enabled().value_or(true), false);

  ASSERT_TRUE(login.enable().has_value());
  ToolRun shown = query_run_value(kProduct);
  EXPECT_EQ(shown.status, 0) << shown.output;
  // reg prints "    {name}    REG_SZ    {data}".
  EXPECT_NE(shown.output.find(std::string(kProduct) + "    REG_SZ    \"" + kProgram + "\"\r\n"),
            std::string::npos)
      << shown.output;
  EXPECT_EQ(login.is_enabled().value_or(false), true);

  // Enabling again replaces the value; nothing is added beside it.
  ASSERT_TRUE(login.enable().has_value());
  EXPECT_EQ(login.is_enabled().value_or(false), true);

  ASSERT_TRUE(login.disable().has_value());
  EXPECT_NE(query_run_value(kProduct).status, 0);
  EXPECT_EQ(login.is_enabled().value_or(true), false);
  auto again = login.disable();
  EXPECT_TRUE(again.has_value()) << again.error();
}

TEST_F(RunKeyTest, AValueThatStartsSomethingElseIsNotThisProgramsEntry) {
  ToolRun added =
      run(std::string("reg add \"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\" /v \"") +
          kProduct + "\" /t REG_SZ /d \"C:\\Other\\lumaro-calendar.exe --hidden\" /f");
  ASSERT_EQ(added.status, 0) << added.output;
  RunKeyLaunchAtLogin login(kProduct, kProgram);
  EXPECT_EQ(login.is_enabled().value_or(true), false);
  // Switching off removes it all the same: the name is the product's.
  ASSERT_TRUE(login.disable().has_value());
  EXPECT_NE(query_run_value(kProduct).status, 0);
}

TEST_F(RunKeyTest, ThePlatformSwitchIsTheRunValue) {
  auto login_switch = launch_at_login_switch({"app.lumaro.calendar", kProduct, kProgram}, process_env());
  ASSERT_TRUE(login_switch(true).has_value());
  EXPECT_EQ(RunKeyLaunchAtLogin(kProduct, kProgram).is_enabled().value_or(false), true);
  ASSERT_TRUE(login_switch(false).has_value());
  EXPECT_EQ(RunKeyLaunchAtLogin(kProduct, kProgram).is_enabled().value_or(true), false);
}

TEST_F(RunKeyTest, ARefusedPathWritesNothing) {
  auto refused = RunKeyLaunchAtLogin(kProduct, "").enable();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "launch at login: run value: empty program path");
  EXPECT_NE(query_run_value(kProduct).status, 0);
}

// Settings › Apps › Startup and Task Manager turn the value off beside it; the program reads
// what Windows will do, and switching on undoes the user's earlier off there.
TEST_F(RunKeyTest, AnEntryTheUserTurnedOffInWindowsIsOffAndSwitchingOnTurnsItOn) {
  struct Case {
    const char* approval;  // the StartupApproved bytes as reg writes them; none when empty
    bool enabled;
  } cases[] = {
      {"", true},
      {"020000000000000000000000", true},
      {"060000000000000000000000", true},
      {"030000000000000081f1b4e1", false},
      {"070000000000000000000000", false},
  };
  RunKeyLaunchAtLogin login(kProduct, kProgram);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.approval);
    forget_approval();
    ASSERT_TRUE(login.enable().has_value());
    if (*c.approval != '\0') {
      ToolRun added = run(std::string("reg add \"") + kApprovedKey + "\" /v \"" + kProduct +
                          "\" /t REG_BINARY /d " + c.approval + " /f");
      ASSERT_EQ(added.status, 0) << added.output;
    }
    EXPECT_EQ(login.is_enabled().value_or(!c.enabled), c.enabled);

    ASSERT_TRUE(login.enable().has_value());
    EXPECT_EQ(login.is_enabled().value_or(false), true);
    ToolRun approval = query_approved_value(kProduct);
    if (c.enabled) {
      // An entry that already allows it is left as Windows wrote it.
      EXPECT_EQ(approval.status == 0, *c.approval != '\0') << approval.output;
    } else {
      EXPECT_NE(approval.output.find("REG_BINARY    020000000000000000000000"), std::string::npos)
          << approval.output;
    }
  }
  // Off in Windows and the value gone: off either way.
  ASSERT_TRUE(login.disable().has_value());
  EXPECT_EQ(login.is_enabled().value_or(true), false);
}

}  // namespace
}  // namespace lumaro
