// The Linux install step: the root helper gets the verified package on its standard input.
#include <gtest/gtest.h>

#include <stop_token>

#include "tests/tray_base/updater/tools.h"
#include "tray_base/updater/installer.h"

namespace lumaro {
namespace {

using testing::kDeb;
using testing::kExe;
using testing::kMsi;
using testing::make_zip;

// Records what it was asked to run and what it was given to read.
class FakeRunner : public ProcessRunner {
 public:
  // The stop token is left unnamed because the fake finishes at once, and nothing here tests
  // cancelling.
  Result<ProcessOutcome> run(const std::vector<std::string>& argv, std::string_view input,
                             std::stop_token) override {
    calls.push_back(argv);
    // The view is copied because the tests compare these bytes after run has returned, when the
    // caller's buffer may be gone.
    input_at_run = std::string(input);
    return result;
  }
  std::vector<std::vector<std::string>> calls;
  std::string input_at_run;
  // A default outcome counts as a successful run, so tests that expect success leave it alone and
  // failure tests replace it before installing.
  Result<ProcessOutcome> result = ProcessOutcome{};
};

class LinuxInstall : public ::testing::Test {
 protected:
  // Returned by value, so a case can change its own copy without affecting the next one.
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
    // Expected to be true unless the process is root and elevate_as_root is off: root gives the
    // bare helper command, while root with the flag set still gets the pkexec prefix.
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
    // A bare package and a zip around it must give the same command, and the zip must arrive still
    // packed.
    for (const std::string& package : {kDeb, zip}) {
      auto status = install_linux_package(package, in, runner, {});
      ASSERT_TRUE(status.has_value()) << c.what << ": " << status.error();
      std::vector<std::string> expected = helper;
      if (c.through_pkexec) expected.insert(expected.begin(), "/usr/bin/pkexec");
      // The runner is shared by both packages of a case, so calls grows to two entries and back()
      // is the latest run.
      EXPECT_EQ(runner.calls.back(), expected) << c.what;
      // The helper unpacks and checks what it is given itself.
      EXPECT_EQ(runner.input_at_run, package) << c.what;
    }
  }
}

// The error comes from the exit status and the output together. Status 4 with two lines of output
// yields only the text after "install-update: " on the last line; 126 gives a fixed message; 127
// puts "install: " before the output; status 3 with no output falls back to naming the status.
TEST_F(LinuxInstall, FailuresSayWhatTheHelperOrPkexecSaid) {
  auto outcome = [](int status, std::string output) { return ProcessOutcome{status, std::move(output)}; };
  struct Case {
    const char* what;
    std::string package;
    // Rows with a refused package hold a successful outcome here, so their error can only come
    // from the package check.
    Result<ProcessOutcome> run_result;
    const char* error;
    // True also when pkexec cannot be started, since the fake records the call before it returns
    // the failure.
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

TEST(InstallVerifiedPackage, HandsThePackageAndTheSignatureToTheRootHelper) {
  // Shared ownership lets the test inspect the runner after handing it to the install settings.
  auto runner = std::make_shared<FakeRunner>();
  PlatformInstall install{RootInstall{}, false, runner};
  // The exact comparison below shows that the application name, the quiet mode and "/extra" do not
  // reach the helper's command line.
  const InstallRequest request{"Lumaro Calendar", "2.1.0", "c2lnbmF0dXJl", InstallMode::quiet, {"/extra"}};
  ASSERT_TRUE(install_verified_package(kDeb, request, install, {}).has_value());
  // This must stop the test on a mismatch, because calls[0] is read next.
  ASSERT_EQ(runner->calls.size(), 1u);
  EXPECT_EQ(runner->calls[0],
            (std::vector<std::string>{"/usr/bin/pkexec", "/usr/libexec/lumaro-calendar/install-update",
                                      "--version", "2.1.0", "--signature", "c2lnbmF0dXJl"}));
  EXPECT_EQ(runner->input_at_run, kDeb);

  // A Windows installer never reaches the helper.
  auto refused = install_verified_package(kExe, request, install, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "invalid updater binary format");
  // Still one, from the successful install above, so the refusal started nothing.
  EXPECT_EQ(runner->calls.size(), 1u);
}

}  // namespace
}  // namespace lumaro
