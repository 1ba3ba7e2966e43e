#include "tray_base/updater/installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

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
  struct stat st {};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto missing = create_updater_folder(tmp / "absent", "P", "1.0.0");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "create temporary folder: No such file or directory");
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

// Records what it was asked to run, and what the package file held at that moment.
class FakeRunner : public ProcessRunner {
 public:
  Result<int> run_and_wait(const std::vector<std::string>& argv) override {
    calls.push_back(argv);
    if (!argv.empty()) package_at_run = read_text(argv.back());
    return result;
  }
  std::vector<std::vector<std::string>> calls;
  std::string package_at_run;
  Result<int> result = 0;
};

std::vector<std::filesystem::path> entries_of(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

class LinuxInstall : public ::testing::Test {
 protected:
  LinuxInstallInputs inputs() const { return {"Lumaro Calendar", "2.1.0", tmp_.path(), false}; }
  TempDir tmp_;
  FakeRunner runner_;
};

TEST_F(LinuxInstall, DebianPackageGoesToDpkgThroughPkexec) {
  auto status = install_linux_package(kDeb, inputs(), runner_);
  ASSERT_TRUE(status.has_value()) << status.error();
  ASSERT_EQ(runner_.calls.size(), 1u);
  const auto& argv = runner_.calls[0];
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ(argv[0], "/usr/bin/pkexec");
  EXPECT_EQ(argv[1], "/usr/bin/dpkg");
  EXPECT_EQ(argv[2], "-i");
  const std::filesystem::path package = argv[3];
  EXPECT_EQ(package.filename(), "Lumaro Calendar-2.1.0-installer.deb");
  EXPECT_EQ(package.parent_path().parent_path(), tmp_.path());
  EXPECT_TRUE(std::regex_match(package.parent_path().filename().string(),
                               std::regex("Lumaro Calendar-2\\.1\\.0-updater-[A-Za-z0-9]{6}")));
  EXPECT_EQ(runner_.package_at_run, kDeb);
  EXPECT_TRUE(entries_of(tmp_.path()).empty()) << "the temporary folder is removed afterwards";
}

TEST_F(LinuxInstall, RootRunsDpkgDirectly) {
  auto in = inputs();
  in.running_as_root = true;
  ASSERT_TRUE(install_linux_package(kDeb, in, runner_).has_value());
  ASSERT_EQ(runner_.calls.size(), 1u);
  EXPECT_EQ(runner_.calls[0].size(), 3u);
  EXPECT_EQ(runner_.calls[0][0], "/usr/bin/dpkg");
  EXPECT_EQ(runner_.calls[0][1], "-i");
}

TEST_F(LinuxInstall, FirstDebFromAZip) {
  auto zip = make_zip(
      {{"../escape.deb", "x"}, {"README", "r"}, {"dist/lumaro_2.1.0_amd64.deb", kDeb}, {"b.deb", "y"}});
  ASSERT_TRUE(install_linux_package(zip, inputs(), runner_).has_value());
  ASSERT_EQ(runner_.calls.size(), 1u);
  EXPECT_EQ(std::filesystem::path(runner_.calls[0].back()).filename(), "lumaro_2.1.0_amd64.deb");
  EXPECT_EQ(runner_.package_at_run, kDeb);
}

TEST_F(LinuxInstall, FailuresWriteNothingOrCleanUp) {
  struct Case {
    const char* what;
    std::string package;
    Result<int> run_result;
    const char* error;
    bool runs;
  } cases[] = {
      {"windows installer", kExe, 0, "invalid updater binary format", false},
      {"msi", kMsi, 0, "invalid updater binary format", false},
      {"garbage", "garbage", 0, "invalid updater binary format", false},
      {"zip without a deb", make_zip({{"app.msi", kMsi}}), 0,
       "binary for the current target not found in the archive", false},
      {"dpkg fails", kDeb, 1, "dpkg -i: exited with status 1", true},
      {"authorisation dismissed", kDeb, 126, "dpkg -i: exited with status 126", true},
      {"pkexec missing", kDeb, fail("start /usr/bin/pkexec: No such file or directory"),
       "start /usr/bin/pkexec: No such file or directory", true},
  };
  for (const auto& c : cases) {
    FakeRunner runner;
    runner.result = c.run_result;
    auto status = install_linux_package(c.package, inputs(), runner);
    ASSERT_FALSE(status.has_value()) << c.what;
    EXPECT_EQ(status.error(), c.error) << c.what;
    EXPECT_EQ(runner.calls.size(), c.runs ? 1u : 0u) << c.what;
    EXPECT_TRUE(entries_of(tmp_.path()).empty()) << c.what;
  }
}

TEST_F(LinuxInstall, UnwritableTempFolderIsReported) {
  auto in = inputs();
  in.temp_dir = tmp_ / "missing";
  auto status = install_linux_package(kDeb, in, runner_);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "create temporary folder: No such file or directory");
  EXPECT_TRUE(runner_.calls.empty());
}

TEST(SpawnProcessRunner, RunsAndWaitsWithoutAShell) {
  SpawnProcessRunner runner;
  TempDir tmp;
  auto touched = tmp / "touched";
  auto made = runner.run_and_wait({"/usr/bin/touch", touched.string()});
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(*made, 0);
  EXPECT_TRUE(std::filesystem::exists(touched));

  // Arguments reach the program as they are: no shell splits or expands them.
  auto literal = runner.run_and_wait({"/bin/sh", "-c", "exit $0", "7"});
  ASSERT_TRUE(literal.has_value()) << literal.error();
  EXPECT_EQ(*literal, 7);

  auto missing = runner.run_and_wait({"/nonexistent/program"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "start /nonexistent/program: No such file or directory");

  auto killed = runner.run_and_wait({"/bin/sh", "-c", "kill -9 $$"});
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error(), "/bin/sh: ended by signal 9");
}

TEST(LaunchInfo, TakesTheArgumentsAsGivenAndTheProgramFileFromProc) {
  // argv[0] is kept as given, not replaced by the program file: a restart repeats it.
  auto launch = make_launch_info({"lumaro-calendar", "--hidden", "two words", ""});
  EXPECT_TRUE(std::filesystem::path(launch.executable).is_absolute()) << launch.executable;
  EXPECT_TRUE(std::filesystem::equivalent(launch.executable, "/proc/self/exe")) << launch.executable;
  EXPECT_EQ(launch.argv, (std::vector<std::string>{"lumaro-calendar", "--hidden", "two words", ""}));

  auto bare = make_launch_info({});
  EXPECT_EQ(bare.argv, std::vector<std::string>{bare.executable});
}

}  // namespace
}  // namespace lumaro
