// The Windows process runner and the installer hand-off, with a stand-in program built beside the
// tests that records how it was started (stand_in_win.cpp).
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <stop_token>
#include <thread>

#include "base/wide.h"
#include "tests/support/temp_dir.h"
#include "tests/tray_base/updater/tools.h"
#include "tray_base/updater/installer.h"
#include "tray_base/updater/process.h"
#include "tray_base/updater/windows_install_plan.h"

namespace lumaro {
namespace {

using testing::make_zip;
using testing::TempDir;

// The build gives the stand-in's path as the build machine names it; under wine that machine's
// root is drive Z:.
std::string stand_in_path() {
  std::string path = LUMARO_STAND_IN;
  // For example "/b/stand_in.exe" becomes "Z:\b\stand_in.exe". A path that already starts with a
  // drive letter is left as it is.
  if (path.starts_with('/')) {
    for (char& c : path) c = c == '/' ? '\\' : c;
    path.insert(0, "Z:");
  }
  return path;
}

std::string stand_in_bytes() {
  // Binary mode keeps the bytes exact; text mode would change line ends on Windows. The bytes
  // serve as an installer package that can really be started.
  std::ifstream in(utf8_path(stand_in_path()), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // An empty line in the middle is kept as an empty string, which the tests with an empty argument
  // rely on. The line end after the last line adds no extra entry.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What the stand-in at `program` recorded about its start: the raw command line, then its
// arguments. Waits for the record, since a program the shell started runs on its own.
std::vector<std::string> wait_for_record(const std::filesystem::path& program) {
  std::filesystem::path record = program;
  // += appends to the file name without a separator: msiexec.exe gives msiexec.exe.args beside the
  // program.
  record += ".args";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // When the time runs out the file cannot be opened and the result is empty, so callers check for
  // that before they touch record[0] or begin() + 1.
  while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::ifstream in(record, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return lines_of(out.str());
}

TEST(WindowsProcessRunner, ArgumentsArriveAsGivenThroughTheCommandLine) {
  SpawnProcessRunner runner;
  // Values that quoting can get wrong: spaces, a tab, an empty argument, quotes, backslashes at
  // the end and before a quote. %PATH% and a&b|c>d would come back changed if a command shell were
  // in between.
  const std::vector<std::string> awkward = {
      "plain",           "two words",   "",          "tab\there", "quote\"inside", "trailing\\",
      "back\\\\slashes", "\\\"mixed\\", "caf\u00e9", "%PATH%",    "a&b|c>d",       "--k=v w",
  };
  std::vector<std::string> argv = {stand_in_path(), "--print-args"};
  argv.insert(argv.end(), awkward.begin(), awkward.end());
  auto printed = runner.run(argv, "", {});
  ASSERT_TRUE(printed.has_value()) << printed.error();
  EXPECT_EQ(printed->exit_status, 0);
  EXPECT_EQ(lines_of(printed->output), awkward);
}

TEST(WindowsProcessRunner, FeedsInputKeepsOutputAndReportsTheExitCode) {
  SpawnProcessRunner runner;
  // More input than a pipe holds, and output on both streams.
  auto counted = runner.run({stand_in_path(), "--echo"}, std::string(1 << 20, 'x'), {});
  ASSERT_TRUE(counted.has_value()) << counted.error();
  EXPECT_EQ(counted->exit_status, 0);
  // 1048576 is 1 << 20: the program counted every byte of the input, and both streams ended up in
  // the one output.
  EXPECT_EQ(counted->output, "1048576\ndone\n");

  // A program that does not read its input is no failure of the run.
  auto deaf = runner.run({stand_in_path(), "--exit", "7"}, std::string(1 << 20, 'x'), {});
  ASSERT_TRUE(deaf.has_value()) << deaf.error();
  // A non-zero exit code is a result, not an error of the run: the caller gets a value and reads
  // exit_status.
  EXPECT_EQ(deaf->exit_status, 7);

  auto missing = runner.run({"C:\\nonexistent\\program.exe"}, "", {});
  ASSERT_FALSE(missing.has_value());
  // The text after the prefix is the system's, so it is not compared.
  EXPECT_TRUE(missing.error().starts_with("start C:\\nonexistent\\program.exe: ")) << missing.error();
}

TEST(WindowsProcessRunner, AStopEndsAProgramThatWaits) {
  SpawnProcessRunner runner;
  std::stop_source stop;
  // The thread holds stop by reference. It is declared after stop, so it is joined before stop is
  // destroyed, also when an ASSERT leaves the test early.
  std::jthread stopper([&stop] {
    // The delay lets the program start first, so the stop meets a run in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  // The input is larger than a pipe holds and --wait is there to keep the program running, so the
  // stop has to end the run even while input is still unsent.
  auto stopped = runner.run({stand_in_path(), "--wait"}, std::string(1 << 20, 'x'), stop.get_token());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), stand_in_path() + ": stopped");
  // The stop comes after about 0.3 seconds; the wide limit allows for a slow machine and still
  // fails a run that waits for the program to finish by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST(WindowsLaunchInfo, TheProgramFileIsThisModule) {
  // The first argument is a bare name, not a path, so the absolute path below can only come from
  // the system, while argv keeps the name as given.
  auto launch = make_launch_info({"lumaro-calendar", "--start-minimised", "two words"});
  EXPECT_TRUE(utf8_path(launch.executable).is_absolute()) << launch.executable;
  EXPECT_TRUE(launch.executable.ends_with(".exe")) << launch.executable;
  EXPECT_TRUE(std::filesystem::exists(utf8_path(launch.executable))) << launch.executable;
  EXPECT_EQ(launch.argv, (std::vector<std::string>{"lumaro-calendar", "--start-minimised", "two words"}));
}

// The real launcher, with the temporary folder it reports moved into the test's own folder.
class WindowsInstall : public ::testing::Test {
 protected:
  // GetTempPathW looks at TMP before the other variables, so setting it moves the launcher's
  // folder. The old value is saved first, for TearDown to put back.
  void SetUp() override {
    wchar_t old_tmp[MAX_PATH + 1] = {};
    // The call returns 0 for a variable that is not set, and TearDown must then remove TMP instead
    // of setting it to an empty text.
    has_old_tmp_ = ::GetEnvironmentVariableW(L"TMP", old_tmp, MAX_PATH + 1) > 0;
    old_tmp_ = old_tmp;
    // GetTempPathW does not check that the folder exists, and the updater folder cannot be made
    // under a missing parent.
    std::filesystem::create_directories(temp_dir());
    ::SetEnvironmentVariableW(L"TMP", temp_dir().c_str());
  }
  // A null value deletes the variable from the environment of the process.
  void TearDown() override { ::SetEnvironmentVariableW(L"TMP", has_old_tmp_ ? old_tmp_.c_str() : nullptr); }

  // A subfolder, so that a test can put a system root beside it without disturbing the listing of
  // updater folders.
  std::filesystem::path temp_dir() const { return tmp_ / "temp"; }
  // The mode stays at its default, from which the tests expect the passive arguments.
  static WindowsInstallInputs inputs() {
    WindowsInstallInputs in;
    in.product_name = "Lumaro Calendar";
    in.version = "2.1.0";
    in.current_args = {"--start-minimised"};
    return in;
  }
  // The install step of this platform with the real launcher.
  Status install(std::string_view package, const WindowsInstallInputs& in) const {
    // The inputs are split in two: what describes the update goes into the request, and what
    // belongs to this machine and the running program goes into PlatformInstall.
    const InstallRequest request{in.product_name, in.version, "", in.mode, in.installer_args};
    return install_verified_package(package, request,
                                    PlatformInstall{launcher_, in.current_args, in.systemroot}, {});
  }
  // The one updater folder the install made.
  std::filesystem::path updater_folder() const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(temp_dir())) found.push_back(entry.path());
    // EXPECT and not ASSERT, because a fatal googletest check can only stand in a function that
    // returns void. The next line then guards found[0].
    EXPECT_EQ(found.size(), 1u);
    if (found.empty()) return {};
    EXPECT_TRUE(std::regex_match(path_utf8(found[0].filename()),
                                 std::regex("Lumaro Calendar-2\\.1\\.0-updater-[A-Za-z0-9]{6}")))
        << path_utf8(found[0]);
    return found[0];
  }

  TempDir tmp_;
  std::wstring old_tmp_;
  bool has_old_tmp_ = false;
  // Made with the fixture object, before SetUp changes TMP, so the launcher has to ask for the
  // folder at the time temp_dir() is called.
  std::shared_ptr<InstallerLauncher> launcher_ = make_shell_installer_launcher();
};

TEST_F(WindowsInstall, TheNsisInstallerStartsFromTheTemporaryFolderWithThePassiveArguments) {
  auto launcher_temp = launcher_->temp_dir();
  ASSERT_TRUE(launcher_temp.has_value()) << launcher_temp.error();
  // GetTempPathW ends the folder with a separator.
  EXPECT_EQ(path_utf8(*launcher_temp), path_utf8(temp_dir()) + "\\");

  auto installed = install(stand_in_bytes(), inputs());
  ASSERT_TRUE(installed.has_value()) << installed.error();
  const std::filesystem::path installer = updater_folder() / "Lumaro Calendar-2.1.0-installer.exe";
  ASSERT_TRUE(std::filesystem::exists(installer));
  auto record = wait_for_record(installer);
  // Six lines: the raw command line and five arguments. The check is fatal because the lines below
  // index into the record.
  ASSERT_EQ(record.size(), 6u);
  // The command line begins with the program's path, which holds the random suffix, so only its
  // end is compared.
  EXPECT_TRUE(record[0].ends_with(" /P /R /UPDATE /ARGS --start-minimised")) << record[0];
  EXPECT_EQ(std::vector<std::string>(record.begin() + 1, record.end()),
            (std::vector<std::string>{"/P", "/R", "/UPDATE", "/ARGS", "--start-minimised"}));
}

// The installer passes what follows /ARGS to the new program as it stands, so it must read back
// there, through the C runtime, as this program's arguments were.
TEST_F(WindowsInstall, TheNsisInstallerIsGivenTheCurrentArgumentsAsTheyWere) {
  WindowsInstallInputs in = inputs();
  // "C:\my dir\" needs quotes for its space, and its last backslash must then be doubled, or it
  // would escape the closing quote. The empty argument survives only as a pair of quotes, and
  // "/D=" must arrive as an ordinary argument.
  in.current_args = {"--start-minimised", "two words", "say \"hi\"", "C:\\my dir\\", "", "/D=C:\\elsewhere"};
  auto installed = install(stand_in_bytes(), in);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  auto record = wait_for_record(updater_folder() / "Lumaro Calendar-2.1.0-installer.exe");
  std::vector<std::string> expected = {"/P", "/R", "/UPDATE", "/ARGS"};
  expected.insert(expected.end(), in.current_args.begin(), in.current_args.end());
  // On an empty record, begin() + 1 below would step past the end.
  ASSERT_FALSE(record.empty());
  EXPECT_EQ(std::vector<std::string>(record.begin() + 1, record.end()), expected) << record[0];
}

TEST_F(WindowsInstall, AnMsiGoesToMsiexecInSystemRootWithThePackagePath) {
  // msiexec is the stand-in, in a system folder of the test's own.
  WindowsInstallInputs in = inputs();
  in.current_args = {"--start-minimised", "two words"};
  // The install step builds the msiexec path from this root, so the copy below is started in place
  // of the system's own msiexec.
  in.systemroot = path_utf8(tmp_ / "root");
  std::filesystem::create_directories(tmp_ / "root" / "System32");
  std::filesystem::copy_file(utf8_path(stand_in_path()), tmp_ / "root" / "System32" / "msiexec.exe");

  const std::string msi = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 msi", 12);
  // A bare msi is named after product and version, while a zipped one keeps its own file name
  // without the folder: x/app_2.1.0_x64.msi is written as app_2.1.0_x64.msi.
  for (const auto& [what, package, file_name] :
       {std::tuple<std::string, std::string, std::string>{"msi", msi, "Lumaro Calendar-2.1.0-installer.msi"},
        {"zipped msi", make_zip({{"readme.txt", "x"}, {"x/app_2.1.0_x64.msi", msi}}), "app_2.1.0_x64.msi"}}) {
    // wait_for_record returns as soon as the file exists, so a record from the round before would
    // be read as this one's.
    std::filesystem::remove(tmp_ / "root" / "System32" / "msiexec.exe.args");
    // updater_folder() expects exactly one folder, so the one from the last round has to go.
    std::filesystem::remove_all(temp_dir());
    std::filesystem::create_directories(temp_dir());
    auto installed = install(package, in);
    ASSERT_TRUE(installed.has_value()) << what << ": " << installed.error();
    const std::filesystem::path written = updater_folder() / file_name;
    // The written file must equal the msi itself, also when the package was the zip around it.
    EXPECT_EQ(testing::read_text(written), msi) << what;
    auto record = wait_for_record(tmp_ / "root" / "System32" / "msiexec.exe");
    const std::string path = path_utf8(written);
    ASSERT_FALSE(record.empty()) << what;
    // The raw line is checked as well as the split one, since msiexec reads its command line by
    // its own rules: a quote inside a quoted property value is written twice.
    EXPECT_TRUE(record[0].ends_with(" /i \"" + path +
                                    "\" /passive /promptrestart AUTOLAUNCHAPP=True "
                                    "LAUNCHAPPARGS=\"--start-minimised \"\"two words\"\"\""))
        << what << ": " << record[0];
    // How a C runtime splits it: the doubled quotes inside the quoted value are quotes of the value.
    EXPECT_EQ(std::vector<std::string>(record.begin() + 1, record.end()),
              (std::vector<std::string>{"/i", path, "/passive", "/promptrestart", "AUTOLAUNCHAPP=True",
                                        "LAUNCHAPPARGS=--start-minimised \"two words\""}))
        << what;
  }
}

TEST_F(WindowsInstall, NothingIsWrittenOrStartedForAnUnusablePackage) {
  struct Case {
    std::string what;
    std::string package;
    std::string error;
  } cases[] = {
      {"text", "plain text", "invalid updater binary format"},
      {"deb", "!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n",
       "invalid updater binary format"},
      {"zip without an installer", make_zip({{"readme.txt", "x"}}),
       "binary for the current target not found in the archive"},
  };
  for (const auto& c : cases) {
    auto installed = install(c.package, inputs());
    ASSERT_FALSE(installed.has_value()) << c.what;
    EXPECT_EQ(installed.error(), c.error) << c.what;
  }
  // One check after the loop covers all three cases, as a folder left by any of them would still
  // be there.
  EXPECT_TRUE(std::filesystem::is_empty(temp_dir()));
}

TEST_F(WindowsInstall, AnInstallerThatCannotStartIsTheError) {
  WindowsInstallInputs in = inputs();
  // This root is never created, so there is no msiexec.exe to start. The package itself is
  // recognised as an msi, and the failure comes from the start.
  in.systemroot = path_utf8(tmp_ / "no-such-root");
  auto installed = install(std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 msi", 12), in);
  ASSERT_FALSE(installed.has_value());
  // The system's reason follows the prefix and is left out of the comparison.
  EXPECT_TRUE(installed.error().starts_with("start installer: ")) << installed.error();
}

}  // namespace
}  // namespace lumaro
