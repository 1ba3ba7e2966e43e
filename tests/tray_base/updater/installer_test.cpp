#include "tray_base/updater/installer.h"

#include <gtest/gtest.h>

#include <regex>
#include <stop_token>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/tray_base/updater/tools.h"

namespace lumaro {
namespace {

using testing::make_zip;
using testing::read_text;
using testing::TempDir;

const std::string kDeb =
    std::string("!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n");
const std::string kExe = "MZ\x90\x00 installer";
const std::string kMsi = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 msi", 12);

TEST(SniffPackage, RecognisesByFirstBytes) {
  struct Case {
    std::string bytes;
    std::optional<PackageKind> kind;
  } cases[] = {
      {std::string("PK\x03\x04rest", 8), PackageKind::zip},
      {std::string("PK\x05\x06", 4), PackageKind::zip},
      {std::string("PK\x07\x08", 4), PackageKind::zip},
      {std::string("PK\x01\x02", 4), std::nullopt},
      {"PK", std::nullopt},
      {"MZ", PackageKind::nsis},
      {kMsi, PackageKind::msi},
      {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A", 7), std::nullopt},
      {kDeb, PackageKind::deb},
      {"!<arch>\ndebian-binar", std::nullopt},
      {"!<arch>\nsomething-else", std::nullopt},
      {"", std::nullopt},
      {"#!/bin/sh\n", std::nullopt},
      {"\x7f"
       "ELF",
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sniff_package(c.bytes), c.kind) << ::testing::PrintToString(c.bytes);
  }
}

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

TEST(UpdaterFolder, NameAndCreation) {
  EXPECT_EQ(updater_folder_name("Lumaro Calendar", "2.1.0", "aB3xY9"),
            "Lumaro Calendar-2.1.0-updater-aB3xY9");
  const std::regex suffix("[A-Za-z0-9]{6}");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto s = random_folder_suffix();
    EXPECT_TRUE(std::regex_match(s, suffix)) << s;
    seen.insert(s);
  }
  EXPECT_GT(seen.size(), 15u);

  TempDir tmp;
  auto folder = create_updater_folder(tmp.path(), "Lumaro Calendar", "2.1.0");
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(folder->parent_path(), tmp.path());
  EXPECT_TRUE(std::regex_match(folder->filename().string(),
                               std::regex("Lumaro Calendar-2\\.1\\.0-updater-[A-Za-z0-9]{6}")))
      << *folder;
  EXPECT_TRUE(std::filesystem::is_directory(*folder));

  auto missing = create_updater_folder(tmp / "absent", "P", "1.0.0");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("create temporary folder: ")) << missing.error();
}

TEST(FindInZip, FirstMatchingSafeEntry) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<std::string> extensions;
    const char* name;  // nullptr: not found
  } cases[] = {
      {"msi after a readme",
       {{"README.txt", "r"}, {"app.msi", kMsi}, {"app.exe", kExe}},
       {"exe", "msi"},
       "app.msi"},
      {"exe first",
       {{"dir/", ""}, {"dir/setup.EXE", kExe}, {"app.msi", kMsi}},
       {"exe", "msi"},
       "dir/setup.EXE"},
      {"deb",
       {{"notes.md", "n"}, {"pkg/lumaro_2.1.0_amd64.deb", kDeb}},
       {"deb"},
       "pkg/lumaro_2.1.0_amd64.deb"},
      {"unsafe entries are never chosen",
       {{"../evil.deb", kDeb}, {"/abs/evil.deb", kDeb}, {"a/../../evil.deb", kDeb}, {"good.deb", kDeb}},
       {"deb"},
       "good.deb"},
      {"nothing for this target", {{"app.msi", kMsi}, {"app.exe", kExe}}, {"deb"}, nullptr},
      {"a folder named like a package", {{"x.deb/", ""}}, {"deb"}, nullptr},
      {"empty archive", {}, {"deb"}, nullptr},
  };
  for (const auto& c : cases) {
    auto file = find_in_zip(make_zip(c.entries), c.extensions);
    if (c.name) {
      ASSERT_TRUE(file.has_value()) << c.what << ": " << file.error();
      EXPECT_EQ(file->name, c.name) << c.what;
      for (const auto& [name, bytes] : c.entries) {
        if (name == c.name) {
          EXPECT_EQ(file->bytes, bytes) << c.what;
        }
      }
    } else {
      ASSERT_FALSE(file.has_value()) << c.what;
      EXPECT_EQ(file.error(), "binary for the current target not found in the archive") << c.what;
    }
  }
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

// Records what the Windows install step asks of the system.
class FakeLauncher : public InstallerLauncher {
 public:
  explicit FakeLauncher(std::filesystem::path temp) : temp_(std::move(temp)) {}
  Result<std::filesystem::path> temp_dir() override { return temp_; }
  Status open(const std::string& program, const std::string& parameters) override {
    opened.emplace_back(program, parameters);
    return open_result;
  }
  std::filesystem::path temp_;
  std::vector<std::pair<std::string, std::string>> opened;
  Status open_result = ok();
};

TEST(InstallWindowsPackage, WritesTheInstallerIntoItsOwnFolderAndStartsItWithThePlannedArguments) {
  TempDir tmp;
  FakeLauncher launcher(tmp.path());
  WindowsInstallInputs in;
  in.product_name = "Lumaro Calendar";
  in.version = "2.1.0";
  in.current_args = {"--start-minimised", "two words"};
  in.systemroot = "C:\\Windows";

  ASSERT_TRUE(install_windows_package(kExe, in, launcher).has_value());
  std::vector<std::filesystem::path> folders;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) folders.push_back(entry.path());
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(std::regex_match(folders[0].filename().string(),
                               std::regex("Lumaro Calendar-2\\.1\\.0-updater-[A-Za-z0-9]{6}")));
  const auto installer = folders[0] / "Lumaro Calendar-2.1.0-installer.exe";
  EXPECT_EQ(read_text(installer), kExe);
  ASSERT_EQ(launcher.opened.size(), 1u);
  EXPECT_EQ(launcher.opened[0].first, installer.string());
  // The installer takes what follows /ARGS as it stands: the new program reads "two words" as one.
  EXPECT_EQ(launcher.opened[0].second, "/P /R /UPDATE /ARGS --start-minimised \"two words\"");

  std::filesystem::remove_all(folders[0]);
  ASSERT_TRUE(install_windows_package(kMsi, in, launcher).has_value());
  ASSERT_EQ(launcher.opened.size(), 2u);
  EXPECT_EQ(launcher.opened[1].first, "C:\\Windows\\System32\\msiexec.exe");
  EXPECT_TRUE(launcher.opened[1].second.starts_with("/i \"")) << launcher.opened[1].second;
  EXPECT_TRUE(launcher.opened[1].second.ends_with(
      "-installer.msi\" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"--start-minimised \"\"two "
      "words\"\"\""))
      << launcher.opened[1].second;
}

TEST(InstallWindowsPackage, FailuresLeaveNothingBehindAndStartNothing) {
  TempDir tmp;
  WindowsInstallInputs in;
  in.product_name = "Lumaro Calendar";
  in.version = "2.1.0";
  struct Case {
    std::string what;
    std::string package;
    std::filesystem::path temp;
    Status open_result;
    std::string error;
    bool opens;
  } cases[] = {
      {"text", "plain text", tmp.path(), ok(), "invalid updater binary format", false},
      {"deb", kDeb, tmp.path(), ok(), "invalid updater binary format", false},
      {"zip without an installer", make_zip({{"readme.txt", "x"}}), tmp.path(), ok(),
       "binary for the current target not found in the archive", false},
      {"no temporary folder", kExe, tmp / "absent", ok(), "create temporary folder: ", false},
      {"installer does not start", kExe, tmp.path(), fail("start installer", "refused"),
       "start installer: refused", true},
  };
  for (auto& c : cases) {
    FakeLauncher launcher(c.temp);
    launcher.open_result = c.open_result;
    auto installed = install_windows_package(c.package, in, launcher);
    ASSERT_FALSE(installed.has_value()) << c.what;
    EXPECT_TRUE(installed.error().starts_with(c.error)) << c.what << ": " << installed.error();
    EXPECT_EQ(launcher.opened.size(), c.opens ? 1u : 0u) << c.what;
    if (!c.opens) {
      EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << c.what;
    }
    std::filesystem::remove_all(tmp.path());
    std::filesystem::create_directories(tmp.path());
  }
}

// Records what it was asked to run and what it was given to read.
class FakeRunner : public ProcessRunner {
 public:
  Result<ProcessOutcome> run(const std::vector<std::string>& argv, std::string_view input,
                             std::stop_token) override {
    calls.push_back(argv);
    input_at_run = std::string(input);
    return result;
  }
  std::vector<std::vector<std::string>> calls;
  std::string input_at_run;
  Result<ProcessOutcome> result = ProcessOutcome{};
};

class LinuxInstall : public ::testing::Test {
 protected:
  static LinuxInstallInputs inputs() { return {"2.1.0", "c2lnbmF0dXJl", RootInstall{}, false}; }
  FakeRunner runner_;
};

TEST_F(LinuxInstall, TheRootHelperGetsThePackageOnItsInputThroughPkexecUnlessRoot) {
  const std::vector<std::string> helper = {"/usr/libexec/lumaro-calendar/install-update", "--version",
                                           "2.1.0", "--signature", "c2lnbmF0dXJl"};
  struct Case {
    const char* what;
    bool running_as_root;
    bool elevate_as_root;
    bool through_pkexec;
  } cases[] = {
      {"a user", false, false, true},
      {"root", true, false, false},
      {"root, with the tests' stand-in for pkexec", true, true, true},
  };
  for (const auto& c : cases) {
    FakeRunner runner;
    auto in = inputs();
    in.running_as_root = c.running_as_root;
    in.root.elevate_as_root = c.elevate_as_root;
    auto zip = make_zip({{"dist/lumaro_2.1.0_amd64.deb", kDeb}});
    for (const std::string& package : {kDeb, zip}) {
      auto status = install_linux_package(package, in, runner, {});
      ASSERT_TRUE(status.has_value()) << c.what << ": " << status.error();
      std::vector<std::string> expected = helper;
      if (c.through_pkexec) expected.insert(expected.begin(), "/usr/bin/pkexec");
      EXPECT_EQ(runner.calls.back(), expected) << c.what;
      // The helper unpacks and checks what it is given itself.
      EXPECT_EQ(runner.input_at_run, package) << c.what;
    }
  }
}

TEST_F(LinuxInstall, FailuresSayWhatTheHelperOrPkexecSaid) {
  auto outcome = [](int status, std::string output) { return ProcessOutcome{status, std::move(output)}; };
  struct Case {
    const char* what;
    std::string package;
    Result<ProcessOutcome> run_result;
    const char* error;
    bool runs;
  } cases[] = {
      {"windows installer", kExe, ProcessOutcome{}, "invalid updater binary format", false},
      {"msi", kMsi, ProcessOutcome{}, "invalid updater binary format", false},
      {"garbage", "garbage", ProcessOutcome{}, "invalid updater binary format", false},
      {"the helper refuses the signature", kDeb,
       outcome(4, "Reading package lists...\ninstall-update: The signature verification failed\n"),
       "The signature verification failed", true},
      {"apt-get fails", kDeb,
       outcome(5, "E: broken\ninstall-update: apt-get install: exited with status 100\n"),
       "apt-get install: exited with status 100", true},
      {"the password dialog is dismissed", kDeb,
       outcome(126, "Error executing command as another user: Request dismissed\n"),
       "install: the administrator's authorisation was not given", true},
      {"pkexec cannot run the helper", kDeb,
       outcome(127, "Error executing command as another user: Not found\n"),
       "install: Error executing command as another user: Not found", true},
      {"silent failure", kDeb, outcome(3, ""), "install-update: exited with status 3", true},
      {"pkexec missing", kDeb, fail("start /usr/bin/pkexec: No such file or directory"),
       "start /usr/bin/pkexec: No such file or directory", true},
  };
  for (const auto& c : cases) {
    FakeRunner runner;
    runner.result = c.run_result;
    auto status = install_linux_package(c.package, inputs(), runner, {});
    ASSERT_FALSE(status.has_value()) << c.what;
    EXPECT_EQ(status.error(), c.error) << c.what;
    EXPECT_EQ(runner.calls.size(), c.runs ? 1u : 0u) << c.what;
  }
}

}  // namespace
}  // namespace lumaro
