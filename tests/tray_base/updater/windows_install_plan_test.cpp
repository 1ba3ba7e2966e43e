// The Windows install step's plain text, which every platform's tests check; the install itself is
// tested under Windows (installer_win_test.cpp).
#include "tray_base/updater/windows_install_plan.h"

#include <gtest/gtest.h>

#include "tests/tray_base/updater/tools.h"

namespace lumaro {
namespace {

using testing::kDeb;
using testing::kExe;
using testing::kMsi;
using testing::make_zip;

TEST(InstallerArguments, Nsis) {
  struct Case {
    InstallMode mode;
    std::vector<std::string> current;
    std::vector<std::string> installer;
    std::vector<std::string> expected;
  } cases[] = {
      {InstallMode::passive, {}, {}, {"/P", "/R", "/UPDATE", "/ARGS"}},
      {InstallMode::passive,
       {"--start-minimised"},
       {},
       {"/P", "/R", "/UPDATE", "/ARGS", "--start-minimised"}},
      {InstallMode::quiet, {"a"}, {"/D=x"}, {"/S", "/R", "/UPDATE", "/ARGS", "a", "/D=x"}},
      {InstallMode::basic_ui, {"a", "b"}, {"c"}, {"/UPDATE", "/ARGS", "a", "b", "c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nsis_arguments(c.mode, c.current, c.installer), c.expected) << join_arguments(c.expected);
  }
  EXPECT_EQ(join_arguments(nsis_arguments(InstallMode::passive, {"--start-minimised"}, {})),
            "/P /R /UPDATE /ARGS --start-minimised");
}

// What follows /ARGS is the new program's command line as the installer passes it on: each current
// argument must come back out of a C runtime's split as it went in, and none may read as an option
// of the installer's own start-up.
TEST(InstallerArguments, NsisProgramArgumentQuoting) {
  struct Case {
    std::string arg;
    std::string quoted;
  } cases[] = {
      {"--start-minimised", "--start-minimised"},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\"b c", "\"a\\\\\\\"b c\""},
      // The installer's start-up reads these wherever they stand unquoted; "/D=" would cut the line.
      {"/S", "\"/S\""},
      {"/D=C:\\elsewhere", "\"/D=C:\\elsewhere\""},
      {"/x\\", "\"/x\\\\\""},
      {"/two words", "\"/two words\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_nsis_program_argument(c.arg), c.quoted) << c.arg;

  EXPECT_EQ(join_arguments(nsis_arguments(InstallMode::passive, {"--profile=a b", "say \"hi\"", ""}, {})),
            "/P /R /UPDATE /ARGS \"--profile=a b\" \"say \\\"hi\\\"\" \"\"");
}

TEST(InstallerArguments, Msi) {
  struct Case {
    InstallMode mode;
    std::vector<std::string> current;
    std::vector<std::string> installer;
    std::vector<std::string> expected;
  } cases[] = {
      {InstallMode::passive,
       {},
       {},
       {"/i", "\"C:\\T\\a.msi\"", "/passive", "/promptrestart", "AUTOLAUNCHAPP=True", "LAUNCHAPPARGS=\"\""}},
      {InstallMode::quiet,
       {"--start-minimised"},
       {"ALLUSERS=1"},
       {"/i", "\"C:\\T\\a.msi\"", "/quiet", "/promptrestart", "ALLUSERS=1", "AUTOLAUNCHAPP=True",
        "LAUNCHAPPARGS=\"--start-minimised\""}},
      {InstallMode::basic_ui,
       {"a b", "--name=x y"},
       {},
       {"/i", "\"C:\\T\\a.msi\"", "/qb+", "/promptrestart", "AUTOLAUNCHAPP=True",
        "LAUNCHAPPARGS=\"\"\"a b\"\" --name=\"\"x y\"\"\""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(msi_arguments(c.mode, "C:\\T\\a.msi", c.current, c.installer), c.expected)
        << join_arguments(c.expected);
  }
}

TEST(InstallerArguments, LaunchAppArgEscaping) {
  struct Case {
    const char* arg;
    const char* escaped;
  } cases[] = {
      {"", "\"\"\"\""},
      {"--start-minimised", "--start-minimised"},
      {"--name=value", "--name=value"},
      {"two words", "\"\"two words\"\""},
      {"--name=two words", "--name=\"\"two words\"\""},
      {"--name=a=b c", "--name=\"\"a=b c\"\""},
      {"-x=", "-x="},  // no space or quote: unchanged
      {"say \"hi\"", "\"\"say \"\"\"\"hi\"\"\"\"\"\""},
      {"--q=\"x\"", "--q=\"\"\"\"\"\"x\"\"\"\"\"\""},
      {"\"", "\"\"\"\"\"\"\"\""},
      {"a=b c", "\"\"a=b c\"\""},  // not an option: the whole argument is quoted
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_launch_app_arg(c.arg), c.escaped) << c.arg;
  }
}

TEST(InstallerArguments, MsiexecPath) {
  struct Case {
    std::optional<std::string> systemroot;
    const char* path;
  } cases[] = {
      {"C:\\Windows", "C:\\Windows\\System32\\msiexec.exe"},
      {"C:\\Windows\\", "C:\\Windows\\System32\\msiexec.exe"},
      {std::nullopt, "msiexec.exe"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(msiexec_path(c.systemroot), c.path) << c.systemroot.value_or("(unset)");
}

TEST(PlanWindowsInstall, ChoosesProgramFileAndArguments) {
  WindowsInstallInputs in;
  in.product_name = "Lumaro Calendar";
  in.version = "2.1.0";
  in.current_args = {"--start-minimised"};
  in.systemroot = "C:\\Windows";
  const std::filesystem::path folder = "/tmp/Lumaro Calendar-2.1.0-updater-abcdef";

  auto nsis = plan_windows_install(kExe, folder, in);
  ASSERT_TRUE(nsis.has_value()) << nsis.error();
  EXPECT_EQ(nsis->kind, PackageKind::nsis);
  EXPECT_EQ(nsis->file_name, "Lumaro Calendar-2.1.0-installer.exe");
  EXPECT_EQ(nsis->file_bytes, kExe);
  EXPECT_EQ(nsis->program, (folder / "Lumaro Calendar-2.1.0-installer.exe").string());
  EXPECT_EQ(nsis->arguments, (std::vector<std::string>{"/P", "/R", "/UPDATE", "/ARGS", "--start-minimised"}));

  auto msi = plan_windows_install(kMsi, folder, in);
  ASSERT_TRUE(msi.has_value()) << msi.error();
  EXPECT_EQ(msi->file_name, "Lumaro Calendar-2.1.0-installer.msi");
  EXPECT_EQ(msi->program, "C:\\Windows\\System32\\msiexec.exe");

  // A ZIP holding an .msi goes through msiexec with "/i" and the extracted file's path.
  auto zipped = plan_windows_install(make_zip({{"x/app_2.1.0_x64.msi", kMsi}}), folder, in);
  ASSERT_TRUE(zipped.has_value()) << zipped.error();
  EXPECT_EQ(zipped->kind, PackageKind::msi);
  EXPECT_EQ(zipped->file_name, "app_2.1.0_x64.msi");
  EXPECT_EQ(zipped->file_bytes, kMsi);
  EXPECT_EQ(zipped->program, "C:\\Windows\\System32\\msiexec.exe");
  ASSERT_GE(zipped->arguments.size(), 2u);
  EXPECT_EQ(zipped->arguments[0], "/i");
  EXPECT_EQ(zipped->arguments[1], "\"" + (folder / "app_2.1.0_x64.msi").string() + "\"");

  for (const std::string& bad : {kDeb, std::string("plain text")}) {
    auto plan = plan_windows_install(bad, folder, in);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), "invalid updater binary format");
  }
}

}  // namespace
}  // namespace lumaro
