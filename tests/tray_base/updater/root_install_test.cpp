/*
 * Checks the root half of an update: a package comes in on standard input, its version and
 * signature come as arguments, and apt-get installs it only after the checks have passed. The
 * first tests take argument parsing, bounded reading and command running alone. The RootInstall
 * tests then drive run_install_update as a whole, with a file as standard input and FakeRootRunner
 * in place of the package database and apt-get. The recorded commands and the temporary folder
 * show how far a run got: arguments and user, reading and signature, dpkg checks, then apt-get.
 * They need a Debian-like system, since the packages are built and inspected with the real dpkg
 * tools.
 */
#include "tray_base/updater/root_install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/tray_base/updater/tools.h"

namespace lumaro {
namespace {

using testing::base64;
using testing::make_zip;
using testing::MinisignKey;
using testing::read_text;
using testing::run_tool;
using testing::TempDir;
using testing::write_text;

namespace fs = std::filesystem;

// The complete environment that each installer command must carry, compared whole and in this
// order. "noninteractive" keeps debconf from asking questions nobody could answer, and the C
// locale keeps tool output untranslated.
const std::vector<std::string> kCleanEnvironment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                                    "DEBIAN_FRONTEND=noninteractive", "LC_ALL=C.UTF-8"};
// dpkg-query expands `\n` itself, so the backslash and the letter must reach it as two characters.
// The answer is the status word on one line and the version on the next, the shape of the
// "installed\n2.0.7\n" answers below.
const std::string kQueryFormat = "--showformat=${db:Status-Status}\\n${Version}\\n";

// The options may come in either order, but each just once and with its value as a separate
// argument. With nothing given, --version is the one reported missing. Unlike the release
// manifest, a leading `v` is refused here instead of stripped, so the caller has to pass the bare
// version.
TEST(InstallUpdateArguments, ParsesTheTwoOptionsOnly) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: parses to version 2.0.8 and signature "c2ln"
  } cases[] = {
      {{"--version", "2.0.8", "--signature", "c2ln"}, ""},
      {{"--signature", "c2ln", "--version", "2.0.8"}, ""},
      {{}, "arguments: missing --version"},
      {{"--version", "2.0.8"}, "arguments: missing --signature"},
      {{"--signature", "c2ln"}, "arguments: missing --version"},
      {{"--version", "2.0.8", "--signature"}, "arguments: --signature needs a value"},
      {{"--version", "2.0.8", "--signature", "c2ln", "--version", "2.0.9"},
       "arguments: --version given twice"},
      {{"--version", "2.0.8", "--signature", "c2ln", "--signature", "c2ln"},
       "arguments: --signature given twice"},
      {{"--version", "2.0.8", "--signature", "c2ln", "/tmp/x.deb"}, "arguments: unknown argument /tmp/x.deb"},
      {{"--version=2.0.8", "--signature", "c2ln"}, "arguments: unknown argument --version=2.0.8"},
      {{"--file", "/tmp/x.deb", "--version", "2.0.8", "--signature", "c2ln"},
       "arguments: unknown argument --file"},
      // The version names a folder and a file; nothing but a semantic version may get there.
      {{"--version", "../../etc/2.0.8", "--signature", "c2ln"},
       "arguments: \"../../etc/2.0.8\" is not a semantic version"},
      {{"--version", "v2.0.8", "--signature", "c2ln"}, "arguments: \"v2.0.8\" is not a semantic version"},
      {{"--version", "2.0.8", "--signature", ""}, "arguments: --signature is empty"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_install_update_arguments(c.args);
    // The leading `::` reaches googletest's namespace; plain `testing` finds the project's own
    // helpers here.
    const std::string shown = ::testing::PrintToString(c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << shown << ": " << parsed.error();
      EXPECT_EQ(parsed->version, "2.0.8") << shown;
      EXPECT_EQ(parsed->signature, "c2ln") << shown;
    } else {
      ASSERT_FALSE(parsed.has_value()) << shown;
      EXPECT_EQ(parsed.error(), c.error) << shown;
    }
  }
  // Pre-release and build parts are valid and come back unchanged. This stands outside the table
  // because the rows that parse there all expect 2.0.8.
  auto pre_release =
      parse_install_update_arguments({"--version", "2.1.0-beta.1+build.5", "--signature", "c2ln"});
  ASSERT_TRUE(pre_release.has_value());
  EXPECT_EQ(pre_release->version, "2.1.0-beta.1+build.5");
}

// The limit is inclusive: 10 bytes pass a limit of 10, and 11 bytes fail it.
TEST(ReadBounded, ReadsToTheEndAndStopsPastTheLimit) {
  TempDir tmp;
  struct Case {
    size_t size;
    std::uint64_t limit;
    bool accepted;
  } cases[] = {
      {0, 10, true},
      {10, 10, true},
      {11, 10, false},
      // Larger than one read, so the limit holds across reads.
      {200000, 200000, true},
      {200001, 200000, false},
  };
  for (const auto& c : cases) {
    std::string bytes(c.size, 'x');
    // A changing pattern makes lost or swapped pieces visible, which a single repeated letter
    // would hide. Cutting i * 7 to one byte gives 0, 7, 14 and so on, and runs through all 256
    // values, so zero bytes must survive as well.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    write_text(tmp / "stdin", bytes);
    int fd = ::open((tmp / "stdin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto read = read_bounded(fd, c.limit);
    ::close(fd);
    if (c.accepted) {
      ASSERT_TRUE(read.has_value()) << c.size << ": " << read.error();
      EXPECT_EQ(*read, bytes) << c.size;
    } else {
      ASSERT_FALSE(read.has_value()) << c.size;
      // The message names the limit, not the size of the input.
      EXPECT_EQ(read.error(), "read package: larger than " + std::to_string(c.limit) + " bytes");
    }
  }
}

// The 300 pieces make 300,000 bytes, more than a Linux pipe holds by default (64 KiB). Reader and
// writer must therefore run at the same time, and a read that returns fewer bytes than asked must
// not be taken for the end.
TEST(ReadBounded, ReadsAPipeThatIsWrittenInPieces) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  std::string expected;
  for (int i = 0; i < 300; ++i) expected += std::string(1000, static_cast<char>('a' + i % 26));
  // The thread closes the write end when it is done. A pipe reports its end only once no write end
  // is open, so without that close read_bounded would wait forever.
  std::thread writer([&] {
    for (size_t offset = 0; offset < expected.size(); offset += 1000) {
      // A piece of 1000 bytes is below PIPE_BUF (4096 on Linux), so a blocking write puts it in
      // whole and the full count can be expected.
      EXPECT_EQ(::write(ends[1], expected.data() + offset, 1000), 1000);
    }
    ::close(ends[1]);
  });
  auto read = read_bounded(ends[0], kMaxPackageBytes);
  // Join before the first ASSERT that could return: destroying a std::thread that is still
  // joinable ends the whole test program.
  writer.join();
  ::close(ends[0]);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, expected);
}

TEST(SpawnRootCommandRunner, GivesTheCommandOnlyItsOwnEnvironmentAndNoInput) {
  SpawnRootCommandRunner runner;
  // The test's own environment (HOME, PATH, ...) must not reach the program.
  auto env = runner.run({{"/usr/bin/env"}, kCleanEnvironment, RootCommand::Output::capture});
  ASSERT_TRUE(env.has_value()) << env.error();
  EXPECT_EQ(env->exit_status, 0);
  // env prints one variable per line in the order it received them, so comparing the whole text
  // shows that nothing was added, dropped or moved.
  EXPECT_EQ(env->output,
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nDEBIAN_FRONTEND=noninteractive\nLC_ALL=C.UTF-8\n");
  // Standard input is empty whatever this process's is, so nothing can wait for an answer.
  auto input = runner.run({{"/bin/cat"}, kCleanEnvironment, RootCommand::Output::capture});
  ASSERT_TRUE(input.has_value()) << input.error();
  EXPECT_EQ(input->output, "");
  // Not captured: the output goes elsewhere (our standard error), and only the status comes back.
  auto passed_on = runner.run(
      {{"/bin/sh", "-c", "echo to-stderr; exit 7"}, kCleanEnvironment, RootCommand::Output::to_stderr});
  ASSERT_TRUE(passed_on.has_value()) << passed_on.error();
  // A non-zero exit status is still a result, not an error: the command ran to its end, and
  // judging the status is left to the caller.
  EXPECT_EQ(passed_on->exit_status, 7);
  EXPECT_EQ(passed_on->output, "");
}

// The counterpart of the exit status 7 above: an error result means that there is no exit status
// at all, because the program did not start or a signal ended it.
TEST(SpawnRootCommandRunner, ReportsWhatKeptTheCommandFromEnding) {
  SpawnRootCommandRunner runner;
  auto missing = runner.run({{"/nonexistent/program"}, kCleanEnvironment, RootCommand::Output::capture});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "start /nonexistent/program: No such file or directory");
  // `$$` is the shell's own process id, so sh ends itself with SIGTERM, which is signal 15.
  auto killed =
      runner.run({{"/bin/sh", "-c", "kill -TERM $$"}, kCleanEnvironment, RootCommand::Output::capture});
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error(), "/bin/sh: ended by signal 15");
  // With an empty argument list there is no program to start. Only the failure is required; its
  // text is left open.
  auto none = runner.run({{}, kCleanEnvironment, RootCommand::Output::capture});
  ASSERT_FALSE(none.has_value());
}

// Runs dpkg-deb and dpkg --compare-versions for real (they only read the package file and compare
// texts), stands in for the machine's package database (dpkg-query) and for apt-get, and records
// every command with what the package file looked like when apt-get was started.
class FakeRootRunner final : public RootCommandRunner {
 public:
  // The prepared answer to dpkg-query, to be set before the run. Left as it is, it plays a machine
  // that does not know the package.
  struct Query {
    int exit_status = 1;  // dpkg-query's "no such package"
    std::string output;
  };
  Query installed;
  // Holds either the exit status apt-get should end with or an error for an apt-get that could not
  // be started. With the default 0 the install succeeds, though nothing is installed.
  Result<int> apt_status = 0;

  // Kept in call order, so tests can compare by index and take the last entry as the apt-get call.
  std::vector<RootCommand> commands;
  // A copy taken at the moment apt-get would run. The temporary folder is gone by the time
  // run_install_update returns, so contents, modes and owner cannot be looked up afterwards.
  struct AptView {
    std::string bytes;
    mode_t file_mode = 0;
    mode_t folder_mode = 0;
    uid_t folder_owner = 0;
  };
  // Stays empty when apt-get was not reached or the file it was given, or its folder, did not
  // exist.
  std::optional<AptView> at_apt;

  Result<RootCommandResult> run(const RootCommand& command) override {
    // Recorded before the program is looked at, so commands that go on to fail are in the list
    // too.
    commands.push_back(command);
    const std::string& program = command.argv.at(0);
    if (program == "/usr/bin/dpkg-deb" || program == "/usr/bin/dpkg") return real_.run(command);
    if (program == "/usr/bin/dpkg-query") return RootCommandResult{installed.exit_status, installed.output};
    if (program == "/usr/bin/apt-get") {
      // The package path is the last argument of the apt-get call, and its parent is the folder
      // made for this one install.
      fs::path file = command.argv.back();
      struct stat file_stat {};
      struct stat folder_stat {};
      if (::stat(file.c_str(), &file_stat) == 0 && ::stat(file.parent_path().c_str(), &folder_stat) == 0) {
        // st_mode also carries the file type. The mask 07777 leaves the permission, set-id and
        // sticky bits, so the modes can be compared directly with 0700 and 0600.
        at_apt = AptView{read_text(file), file_stat.st_mode & 07777, folder_stat.st_mode & 07777,
                         folder_stat.st_uid};
      }
      if (!apt_status) return fail(apt_status.error());
      return RootCommandResult{*apt_status, ""};
    }
    // A program this fake does not know gets an error, so a new command in the installer needs a
    // branch here before the tests can pass.
    return fail("unexpected program " + program);
  }

  std::vector<std::string> programs() const {
    std::vector<std::string> out;
    for (const auto& c : commands) out.push_back(c.argv.at(0));
    return out;
  }

 private:
  SpawnRootCommandRunner real_;
};

// googletest makes a new fixture object for each test, so the folders, the read count and runner_
// start fresh. The static keys and packages are shared by the whole suite, so a test must copy
// them before changing anything.
class RootInstall : public ::testing::Test {
 protected:
  // Keys and packages are made once: key generation and dpkg-deb are the slow parts.
  static void SetUpTestSuite() {
    // The folder has to come first, because the keys and make_deb use its path.
    suite_dir_ = new TempDir;
    key_ = new MinisignKey(suite_dir_->path(), "release");
    other_key_ = new MinisignKey(suite_dir_->path(), "other");
    deb_208_ = new std::string(make_deb("lumaro-calendar", "2.0.8"));
    deb_other_ = new std::string(make_deb("other-app", "9.0.0"));
  }
  static void TearDownTestSuite() {
    delete deb_other_;
    delete deb_208_;
    delete other_key_;
    delete key_;
    delete suite_dir_;
  }

  // A real Debian package with one file, built by dpkg-deb.
  static std::string make_deb(const std::string& name, const std::string& version) {
    // The layout dpkg-deb packs: DEBIAN/control describes the package, and the other paths are the
    // files it would install. The path includes the name but not the version, so building a second
    // version under the same name would reuse this tree and overwrite the .deb. The bytes already
    // returned would not change.
    const fs::path tree = suite_dir_->path() / (name + "-tree");
    fs::create_directories(tree / "DEBIAN");
    fs::create_directories(tree / "usr/share/doc" / name);
    write_text(tree / "DEBIAN/control", "Package: " + name + "\nVersion: " + version +
                                            "\nArchitecture: all\nMaintainer: Test <test@example.test>\n"
                                            "Description: test package\n a package for the tests\n");
    write_text(tree / "usr/share/doc" / name / "README", "test\n");
    const fs::path deb = suite_dir_->path() / (name + ".deb");
    // --root-owner-group records the files as owned by root, so building the package needs no root
    // rights.
    int status = run_tool(
        {"/usr/bin/dpkg-deb", "--root-owner-group", "-Zgzip", "--build", tree.string(), deb.string()},
        suite_dir_->path() / "dpkg-deb.log");
    // Throws because googletest's ASSERT macros return without a value and so cannot be used in a
    // function that returns a string.
    if (status != 0)
      throw std::runtime_error("dpkg-deb --build failed: " + read_text(suite_dir_->path() / "dpkg-deb.log"));
    return read_text(deb);
  }

  static std::string signature(const std::string& bytes, const MinisignKey& key) {
    return base64(key.sign(bytes));
  }

  // A setup that works, which tests copy and then change in one place. It claims user id 0, so the
  // suite can run without being root. The reader captures this fixture, so the setup must not
  // outlive the test.
  RootInstallSetup setup() {
    RootInstallSetup s;
    s.pubkey = key_->pubkey_setting();
    s.package_name = "lumaro-calendar";
    s.temp_dir = temp_.path();
    s.effective_uid = 0;
    // The package goes through the real reader, from a file standing in for standard input.
    s.read_package = [this](std::uint64_t max_bytes) -> Result<std::string> {
      // Counts the attempts to read, so a test can show that standard input was left alone.
      ++reads_;
      int fd = ::open(stdin_file_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return fail("test: no standard input");
      auto bytes = read_bounded(fd, max_bytes);
      ::close(fd);
      return bytes;
    };
    return s;
  }

  // Writes the package to the file that plays standard input and runs the install as version
  // 2.0.8. Commands go to the fixture's runner_, whose list keeps growing over several calls in
  // one test.
  InstallUpdateOutcome install(const std::string& package, const std::string& signature_text,
                               std::optional<RootInstallSetup> custom = std::nullopt) {
    write_text(stdin_file_, package);
    return run_install_update({"--version", "2.0.8", "--signature", signature_text},
                              custom ? *custom : setup(), runner_);
  }

  std::vector<fs::path> left_in_temp() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(temp_.path())) out.push_back(entry.path());
    return out;
  }

  static inline TempDir* suite_dir_ = nullptr;
  static inline MinisignKey* key_ = nullptr;
  static inline MinisignKey* other_key_ = nullptr;
  static inline std::string* deb_208_ = nullptr;
  static inline std::string* deb_other_ = nullptr;

  TempDir temp_;     // the helper's temporary folder
  TempDir scratch_;  // the test's own files
  // Built from scratch_, so it must stay declared after it: members are initialized in the order
  // of their declaration.
  fs::path stdin_file_ = scratch_ / "stdin";
  int reads_ = 0;
  FakeRootRunner runner_;
};

TEST_F(RootInstall, UsageAndNotRootStopBeforeReadingAnything) {
  write_text(stdin_file_, *deb_208_);
  auto usage = run_install_update({"--version", "2.0.8"}, setup(), runner_);
  EXPECT_EQ(usage.status, InstallUpdateExit::usage);
  EXPECT_EQ(usage.error, "arguments: missing --signature");

  RootInstallSetup user = setup();
  user.effective_uid = 1000;
  // Arguments, signature and package are all good here, so the user id of 1000 is the only thing
  // left to stop the run.
  auto not_root =
      run_install_update({"--version", "2.0.8", "--signature", signature(*deb_208_, *key_)}, user, runner_);
  EXPECT_EQ(not_root.status, InstallUpdateExit::not_root);
  EXPECT_EQ(not_root.error, "check user: must run as root, through pkexec");

  // Checked after both runs, so these lines hold for the usage error and for the wrong user alike.
  EXPECT_EQ(reads_, 0);
  EXPECT_TRUE(runner_.commands.empty());
  EXPECT_TRUE(left_in_temp().empty());
}

TEST_F(RootInstall, RefusesBeforeWritingOrRunningAnything) {
  std::string tampered = *deb_208_;
  // Flips one bit in the middle and leaves the length as it was. The row pairs this with the
  // signature of the unchanged package, so verification has to notice it.
  tampered[tampered.size() / 2] ^= 0x01;
  // This text and the archive below are signed with the right key. They get past the signature
  // check and are refused for what they contain.
  const std::string not_a_package = "#!/bin/sh\necho hello\n";
  const std::string zip_without_deb = make_zip({{"readme.txt", "no package here"}});
  RootInstallSetup small = setup();
  // One byte less than the package needs, so the refusal comes from the limit although the
  // signature is right.
  small.max_package_bytes = deb_208_->size() - 1;
  struct Case {
    std::string name;
    std::string package;
    std::string signature;
    std::optional<RootInstallSetup> setup;
    std::string error;
  } cases[] = {
      {"too large", *deb_208_, signature(*deb_208_, *key_), small,
       "read package: larger than " + std::to_string(deb_208_->size() - 1) + " bytes"},
      {"signed with another key", *deb_208_, signature(*deb_208_, *other_key_), std::nullopt,
       "The signature was created with a different key than the one provided"},
      {"tampered after signing", tampered, signature(*deb_208_, *key_), std::nullopt,
       "The signature verification failed"},
      {"signed, but not a package", not_a_package, signature(not_a_package, *key_), std::nullopt,
       "invalid updater binary format"},
      {"a signed archive without a package", zip_without_deb, signature(zip_without_deb, *key_), std::nullopt,
       "binary for the current target not found in the archive"},
  };
  for (const auto& c : cases) {
    auto result = install(c.package, c.signature, c.setup);
    EXPECT_EQ(result.status, InstallUpdateExit::refused) << c.name;
    EXPECT_EQ(result.error, c.error) << c.name;
    // runner_ is shared by the rows, so a command started by an earlier row would show up here as
    // well.
    EXPECT_TRUE(runner_.commands.empty()) << c.name;
    EXPECT_TRUE(left_in_temp().empty()) << c.name;
  }
}

TEST_F(RootInstall, InstallsANewerReleaseWithAptGetFromAPrivateFolder) {
  // The .deb lies in a subfolder beside an unrelated file, so it has to be found by searching the
  // archive. The signature for this row covers the whole zip, not the .deb inside.
  const std::string zipped =
      make_zip({{"notes/readme.txt", "x"}, {"dist/lumaro-calendar_2.0.8_amd64.deb", *deb_208_}});
  struct Case {
    std::string name;
    std::string package;
    // In dpkg's order a tilde sorts before the end of the text, so 2.0.8~beta.1 is older than
    // 2.0.8 and may be replaced. The status "config-files" means the package was removed and only
    // its settings remain, so its version 9.0.0 is not compared and does not block the install.
    FakeRootRunner::Query installed;
    std::optional<std::string> compared_with;  // the installed version dpkg compares against
  } cases[] = {
      {"nothing installed", *deb_208_, {1, ""}, std::nullopt},
      {"an older release installed", *deb_208_, {0, "installed\n2.0.7\n"}, "2.0.7"},
      {"its own pre-release installed", *deb_208_, {0, "installed\n2.0.8~beta.1\n"}, "2.0.8~beta.1"},
      {"only configuration files left", *deb_208_, {0, "config-files\n9.0.0\n"}, std::nullopt},
      {"the package inside an archive", zipped, {0, "installed\n2.0.7\n"}, "2.0.7"},
  };
  for (const auto& c : cases) {
    // A new runner for each row keeps the command count and the apt-get snapshot from carrying
    // over.
    FakeRootRunner runner;
    runner.installed = c.installed;
    write_text(stdin_file_, c.package);
    auto result = run_install_update({"--version", "2.0.8", "--signature", signature(c.package, *key_)},
                                     setup(), runner);
    ASSERT_EQ(result.status, InstallUpdateExit::success) << c.name << ": " << result.error;
    EXPECT_EQ(result.error, "") << c.name;

    // The steps are dpkg-deb, dpkg-query, dpkg and apt-get. With no installed version to compare
    // against, the dpkg step drops out and three remain. ASSERT guards the indexing further down.
    ASSERT_EQ(runner.commands.size(), c.compared_with ? 4u : 3u) << c.name;
    // The test fixes only the start of the folder's name, so the real path is taken from the last
    // command. Building the expected commands from it also proves that the file dpkg-deb inspected
    // is the one apt-get was given.
    const std::string file = runner.commands.back().argv.back();
    const fs::path folder = fs::path(file).parent_path();
    EXPECT_EQ(folder.parent_path(), temp_.path()) << c.name;
    EXPECT_TRUE(folder.filename().string().starts_with("lumaro-calendar-2.0.8-updater-")) << folder;
    EXPECT_EQ(fs::path(file).filename(), "lumaro-calendar-2.0.8.deb") << c.name;

    std::vector<std::vector<std::string>> expected = {
        {"/usr/bin/dpkg-deb", "--field", file, "Package", "Version"},
        {"/usr/bin/dpkg-query", "--show", kQueryFormat, "lumaro-calendar"},
    };
    if (c.compared_with)
      expected.push_back({"/usr/bin/dpkg", "--compare-versions", "2.0.8", "gt", *c.compared_with});
    // --no-remove makes apt-get give up if the install would remove other packages, and the lock
    // timeout lets it wait up to 120 seconds while another package tool holds the lock.
    expected.push_back({"/usr/bin/apt-get", "install", "-y", "-q", "--no-install-recommends", "--no-remove",
                        "-o", "DPkg::Lock::Timeout=120", file});
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(runner.commands[i].argv, expected[i]) << c.name << " #" << i;
      EXPECT_EQ(runner.commands[i].environment, kCleanEnvironment) << c.name << " #" << i;
    }
    EXPECT_EQ(runner.commands.back().output, RootCommand::Output::to_stderr) << c.name;

    // apt-get read the verified package, from a folder only root could reach.
    ASSERT_TRUE(runner.at_apt.has_value()) << c.name;
    // For the zip row this is the .deb taken out of the archive. Comparing inside EXPECT_TRUE
    // keeps a failure from printing the whole binary package.
    EXPECT_TRUE(runner.at_apt->bytes == *deb_208_) << c.name;
    EXPECT_EQ(runner.at_apt->folder_mode, 0700u) << c.name;
    EXPECT_EQ(runner.at_apt->file_mode, 0600u) << c.name;
    // The owner is whoever runs the tests, so it is compared with the real user id and not with
    // the 0 that setup() claims.
    EXPECT_EQ(runner.at_apt->folder_owner, ::geteuid()) << c.name;
    EXPECT_TRUE(left_in_temp().empty()) << c.name;
  }
}

// The packages here carry valid signatures, so each refusal comes from the dpkg checks. A
// half-configured package counts as installed, unlike one with only configuration files left. The
// foreign package is refused by its name even though nothing is installed that could be newer.
TEST_F(RootInstall, RefusesAnOlderOrForeignPackageAfterReadingItAndLeavesNothing) {
  struct Case {
    std::string name;
    std::string package;
    FakeRootRunner::Query installed;
    std::string error;
  } cases[] = {
      {"the installed release again",
       *deb_208_,
       {0, "installed\n2.0.8\n"},
       "check version: 2.0.8 is not newer than the installed 2.0.8"},
      // dpkg's order, not the text's: 2.0.10 is newer than 2.0.8.
      {"an older release",
       *deb_208_,
       {0, "installed\n2.0.10\n"},
       "check version: 2.0.8 is not newer than the installed 2.0.10"},
      {"a newer one half-installed",
       *deb_208_,
       {0, "half-configured\n3.0.0\n"},
       "check version: 2.0.8 is not newer than the installed 3.0.0"},
      {"another program's package",
       *deb_other_,
       {1, ""},
       "check package: the package is other-app, not lumaro-calendar"},
  };
  for (const auto& c : cases) {
    FakeRootRunner runner;
    runner.installed = c.installed;
    write_text(stdin_file_, c.package);
    auto result = run_install_update({"--version", "2.0.8", "--signature", signature(c.package, *key_)},
                                     setup(), runner);
    EXPECT_EQ(result.status, InstallUpdateExit::refused) << c.name;
    EXPECT_EQ(result.error, c.error) << c.name;
    // dpkg-deb and dpkg-query may have run by now, since the refusal rests on their answers; only
    // apt-get must be absent.
    for (const auto& program : runner.programs()) EXPECT_NE(program, "/usr/bin/apt-get") << c.name;
    EXPECT_TRUE(left_in_temp().empty()) << c.name;
  }
}

// The outcome here is install_failed, not refused: the package was acceptable, but the machine
// could not take it. dpkg-query status 2 is real trouble and ends the install, while status 1 just
// means that no such package is known and lets it go on. In that last row apt_status is 0, so the
// error can only come from the query.
TEST_F(RootInstall, ReportsAFailedInstallAndStillRemovesTheFolder) {
  struct Case {
    std::string name;
    FakeRootRunner::Query installed;
    Result<int> apt_status;
    std::string error;
  } cases[] = {
      {"apt-get fails", {0, "installed\n2.0.7\n"}, 100, "apt-get install: exited with status 100"},
      {"apt-get cannot start",
       {1, ""},
       fail("start /usr/bin/apt-get: No such file or directory"),
       "apt-get install: start /usr/bin/apt-get: No such file or directory"},
      {"the package database cannot be read", {2, ""}, 0, "dpkg-query: exited with status 2"},
  };
  for (const auto& c : cases) {
    FakeRootRunner runner;
    runner.installed = c.installed;
    runner.apt_status = c.apt_status;
    write_text(stdin_file_, *deb_208_);
    auto result = run_install_update({"--version", "2.0.8", "--signature", signature(*deb_208_, *key_)},
                                     setup(), runner);
    EXPECT_EQ(result.status, InstallUpdateExit::install_failed) << c.name;
    EXPECT_EQ(result.error, c.error) << c.name;
    EXPECT_TRUE(left_in_temp().empty()) << c.name;
  }
}

// The package needs a folder before dpkg-deb can read it as a file, so when the folder cannot be
// made no command is run. The package and signature are good, which makes this a failed install
// and not a refusal.
TEST_F(RootInstall, AFolderThatCannotBeMadeFailsTheInstall) {
  RootInstallSetup missing = setup();
  missing.temp_dir = scratch_ / "no-such-folder";
  auto result = install(*deb_208_, signature(*deb_208_, *key_), missing);
  EXPECT_EQ(result.status, InstallUpdateExit::install_failed);
  EXPECT_EQ(result.error, "create temporary folder: No such file or directory");
  EXPECT_TRUE(runner_.commands.empty());
}

}  // namespace
}  // namespace lumaro
