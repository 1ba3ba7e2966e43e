// The Windows install step against a recorder of what it starts, writing into a real temporary folder.
#include <gtest/gtest.h>

#include <regex>

#include "tests/support/temp_dir.h"
#include "tests/tray_base/updater/tools.h"
#include "tray_base/updater/installer.h"

namespace lumaro {
namespace {

using testing::kDeb;
using testing::kExe;
using testing::kMsi;
using testing::make_zip;
using testing::read_text;
using testing::TempDir;

// Records what the Windows install step asks of the system.
class FakeLauncher : public InstallerLauncher {
 public:
  // The path is handed out as given, without a look at the disk, which lets a test name a folder
  // that does not exist.
  explicit FakeLauncher(std::filesystem::path temp) : temp_(std::move(temp)) {}
  Result<std::filesystem::path> temp_dir() override { return temp_; }
  Status open(const std::string& program, const std::string& parameters) override {
    // The call is recorded before the result is returned, so a refused start still counts as one
    // call.
    opened.emplace_back(program, parameters);
    return open_result;
  }
  std::filesystem::path temp_;
  std::vector<std::pair<std::string, std::string>> opened;
  Status open_result = ok();
};

// The product name and version reappear in the folder and file names expected below, and passive
// mode is what gives "/P /R" for the exe and "/passive /promptrestart" for the msi.
const InstallRequest kRequest{"Lumaro Calendar", "2.1.0", "c2lnbmF0dXJl", InstallMode::passive, {}};

TEST(InstallWindowsPackage, WritesTheInstallerIntoItsOwnFolderAndStartsItWithThePlannedArguments) {
  TempDir tmp;
  auto recorder = std::make_shared<FakeLauncher>(tmp.path());
  // The install takes a pointer to the base class; this reference keeps the recorded calls in
  // reach, and recorder keeps the object alive.
  FakeLauncher& launcher = *recorder;
  const PlatformInstall install{recorder, {"--start-minimised", "two words"}, "C:\\Windows"};

  ASSERT_TRUE(install_verified_package(kExe, kRequest, install, {}).has_value());
  std::vector<std::filesystem::path> folders;
  // The folder name ends in a random suffix, so the test finds it by listing the temporary folder,
  // which must hold nothing else.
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

  // The recorder is not reset between the two installs, so the msi start is the second entry in
  // opened.
  std::filesystem::remove_all(folders[0]);
  ASSERT_TRUE(install_verified_package(kMsi, kRequest, install, {}).has_value());
  ASSERT_EQ(launcher.opened.size(), 2u);
  // The path is built from the system root given above. The recorder starts nothing, so the file
  // need not exist.
  EXPECT_EQ(launcher.opened[1].first, "C:\\Windows\\System32\\msiexec.exe");
  // The package path in the middle holds the random suffix, so the two ends of the parameters are
  // checked apart.
  EXPECT_TRUE(launcher.opened[1].second.starts_with("/i \"")) << launcher.opened[1].second;
  EXPECT_TRUE(launcher.opened[1].second.ends_with(
      "-installer.msi\" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"--start-minimised \"\"two "
      "words\"\"\""))
      << launcher.opened[1].second;
}

// The first four cases fail before the launcher is asked to open a program; the last gets that far
// and is refused.
TEST(InstallWindowsPackage, FailuresLeaveNothingBehindAndStartNothing) {
  TempDir tmp;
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
    auto recorder = std::make_shared<FakeLauncher>(c.temp);
    FakeLauncher& launcher = *recorder;
    launcher.open_result = c.open_result;
    // The system root can stay empty because no case here gets as far as an msi.
    auto installed = install_verified_package(c.package, kRequest, PlatformInstall{recorder, {}, {}}, {});
    ASSERT_FALSE(installed.has_value()) << c.what;
    // A prefix is enough for each case: for the absent folder the text goes on with the system's
    // own reason.
    EXPECT_TRUE(installed.error().starts_with(c.error)) << c.what << ": " << installed.error();
    EXPECT_EQ(launcher.opened.size(), c.opens ? 1u : 0u) << c.what;
    // An installer is written before it is opened, so the folder is checked for emptiness only
    // where no open was expected.
    if (!c.opens) {
      EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << c.what;
    }
    // Each case starts from an empty folder again. It has to be recreated, since is_empty throws
    // on a path that does not exist.
    std::filesystem::remove_all(tmp.path());
    std::filesystem::create_directories(tmp.path());
  }
}

}  // namespace
}  // namespace lumaro
