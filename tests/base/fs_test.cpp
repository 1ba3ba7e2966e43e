#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace lumaro {
namespace {

using testing::mode_of;
using testing::names_in;

TEST(ReplaceFileAtomically, WritesWholeFileOwnerOnlyAndLeavesNoTemporary) {
  testing::TempDir dir;
  auto target = dir / "settings.json";
  ASSERT_TRUE(write_file(target, "old", 0644, Flush::no));
  ASSERT_TRUE(replace_file_atomically(target, "new content"));
  EXPECT_EQ(read_file(target).value(), "new content");
  EXPECT_EQ(mode_of(target), 0600u);
  size_t files = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);
}

// Lowers the largest file this process may write, so that a write fails part-way as on a full
// disk (root included); the signal that would otherwise end the process is ignored meanwhile.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_limit_);
    saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_limit_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_limit_);
    std::signal(SIGXFSZ, saved_handler_);
  }

 private:
  rlimit saved_limit_{};
  void (*saved_handler_)(int) = nullptr;
};

// A failed save leaves the folder as it found it: the old file intact and no temporary file of its
// own, which would hold the disk space and the old secrets. A name it did not create stays.
TEST(ReplaceFileAtomically, FailuresLeaveTheOldFileAndNoTemporary) {
  const std::string own_tmp = "x.json.tmp." + std::to_string(::getpid());
  struct Case {
    const char* what;
    std::string tmp_name;  // empty: the default name
    bool target_is_folder;
    bool tmp_is_folder;
    rlim_t size_limit;  // 0: none
    const char* error;
  } cases[] = {
      {"the write stops part-way", "", false, false, 4, "write tmp: File too large"},
      {"the write stops part-way, chosen name", "x.tmp.7", false, false, 4, "write tmp: File too large"},
      {"a folder where the file should go", "", true, false, 0, "rename: Is a directory"},
      {"a folder holds the temporary name", "", false, true, 0, "write tmp: Is a directory"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto target = dir / "x.json";
    const std::string tmp = c.tmp_name.empty() ? own_tmp : c.tmp_name;
    if (c.target_is_folder) {
      ASSERT_TRUE(make_directories(target));
      ASSERT_TRUE(write_file(target / "inside", "old", 0600, Flush::no));
    } else {
      ASSERT_TRUE(write_file(target, "old content", 0600, Flush::no));
    }
    if (c.tmp_is_folder) {
      ASSERT_TRUE(make_directories(dir / tmp));
    }
    Status st;
    {
      std::optional<FileSizeLimit> limit;
      if (c.size_limit > 0) limit.emplace(c.size_limit);
      st =
          replace_file_atomically(target, "new content, longer than the limit", kPrivateFileMode, c.tmp_name);
    }
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error(), c.error) << c.what;
    if (c.target_is_folder) {
      EXPECT_EQ(read_file(target / "inside").value_or(""), "old") << c.what;
    } else {
      EXPECT_EQ(read_file(target).value_or(""), "old content") << c.what;
    }
    std::vector<std::string> expected = {"x.json"};
    if (c.tmp_is_folder) expected.insert(expected.begin(), tmp);
    std::ranges::sort(expected);
    EXPECT_EQ(names_in(dir.path()), expected) << c.what;
  }
}

TEST(ReplaceFileAtomically, UnwritableFolderReportsWriteTmp) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  testing::TempDir dir;
  std::filesystem::permissions(dir.path(),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto st = replace_file_atomically(dir / "a", "b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "write tmp: Permission denied");
}

// The flush of the folder comes after the rename, when the new file is already what readers see:
// its failure is told, but the save stands. A folder that may be written but not read lets the
// rename through and refuses to be opened for the flush.
TEST(ReplaceFileAtomically, FolderThatCannotBeFlushedKeepsTheSaveAndLogsIt) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  testing::TempDir dir;
  ASSERT_TRUE(write_file(dir / "a.json", "old", 0600, Flush::no));
  std::filesystem::permissions(dir.path(),
                               std::filesystem::perms::owner_write | std::filesystem::perms::owner_exec);
  ::testing::internal::CaptureStderr();
  auto st = replace_file_atomically(dir / "a.json", "new");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[files] save a.json: fsync folder: Permission denied\n");
  EXPECT_TRUE(st) << st.error();
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
  EXPECT_EQ(read_file(dir / "a.json").value_or(""), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.json"});
}

// Never replaces what holds the name, whatever it is; the source then stays where it was.
TEST(RenameWithoutReplacing, RenamesOnlyToAFreeName) {
  struct Case {
    const char* what;
    bool source;
    enum { none, file, folder } target;
    std::optional<RenameOutcome> outcome;  // nothing: the error below
    const char* error;
  } cases[] = {
      {"free name", true, Case::none, RenameOutcome::renamed, ""},
      {"a file holds the name", true, Case::file, RenameOutcome::name_taken, ""},
      {"a folder holds the name", true, Case::folder, RenameOutcome::name_taken, ""},
      {"no source", false, Case::none, std::nullopt, "No such file or directory"},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    if (c.source) {
      ASSERT_TRUE(write_file(dir / "from", "moved", 0600, Flush::no));
    }
    if (c.target == Case::file) {
      ASSERT_TRUE(write_file(dir / "to", "kept", 0600, Flush::no));
    } else if (c.target == Case::folder) {
      ASSERT_TRUE(make_directories(dir / "to"));
    }
    auto renamed = rename_without_replacing(dir / "from", dir / "to");
    if (!c.outcome) {
      ASSERT_FALSE(renamed) << c.what;
      EXPECT_EQ(renamed.error(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(renamed) << c.what << ": " << renamed.error();
    EXPECT_EQ(*renamed, *c.outcome) << c.what;
    if (*c.outcome == RenameOutcome::renamed) {
      EXPECT_EQ(read_file(dir / "to").value_or(""), "moved") << c.what;
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"to"}) << c.what;
    } else {
      EXPECT_EQ(read_file(dir / "from").value_or(""), "moved") << c.what;
      EXPECT_EQ(read_file(dir / "to").value_or("<a folder>"), c.target == Case::file ? "kept" : "<a folder>")
          << c.what;
    }
  }
}

TEST(TemporaryFileName, IsTheStemThenTmpThenThePid) {
  EXPECT_EQ(temporary_file_name("settings.json", 4242), "settings.json.tmp.4242");
  EXPECT_EQ(temporary_file_name("cookies", 7), "cookies.tmp.7");
}

// Only what a save of `settings.json` could have left is removed; the current process's own name
// only when asked.
TEST(RemoveStaleTemporaries, RemovesExactlyTheTemporaryNamesOfOtherProcesses) {
  const std::string own = temporary_file_name("settings.json", ::getpid());
  struct Case {
    std::string name;
    bool stale;  // removed with KeepTemporaries::of_this_process
    bool own;    // removed with KeepTemporaries::none as well
  } cases[] = {
      {"settings.json.tmp.1", true, false},
      {"settings.json.tmp.4194304", true, false},
      {own, false, true},
      {"settings.json", false, false},
      {"settings.json.tmp.", false, false},
      {"settings.json.tmp.12a", false, false},
      {"settings.json.tmp.012", false, false},
      {"settings.json.tmp.-5", false, false},
      {"settings.json.tmp.12345678901", false, false},
      {"settings.json.tmp.5.bak", false, false},
      {"settings.json.tmp.5~", false, false},
      {"old-settings.json.tmp.5", false, false},
      {"settings.jsonx.tmp.5", false, false},
      {"settings.tmp.5", false, false},
      {"cookies.tmp.5", false, false},
  };
  for (KeepTemporaries keep : {KeepTemporaries::of_this_process, KeepTemporaries::none}) {
    testing::TempDir dir;
    std::vector<std::string> left;
    size_t removable = 0;
    for (const auto& c : cases) {
      ASSERT_TRUE(write_file(dir / c.name, "secret", 0600, Flush::no)) << c.name;
      if (c.stale || (c.own && keep == KeepTemporaries::none)) {
        ++removable;
      } else {
        left.push_back(c.name);
      }
    }
    // Names of the pattern that a save never writes as a plain file are not its leftovers.
    ASSERT_TRUE(make_directories(dir / "settings.json.tmp.77" / "inside"));
    std::filesystem::create_symlink(dir / "settings.json", dir / "settings.json.tmp.78");
    left.insert(left.end(), {"settings.json.tmp.77", "settings.json.tmp.78"});
    std::ranges::sort(left);

    auto removed = remove_stale_temporaries(dir.path(), "settings.json", keep);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, removable);
    EXPECT_EQ(names_in(dir.path()), left);
    EXPECT_EQ(read_file(dir / "settings.json").value_or(""), "secret");
    EXPECT_TRUE(std::filesystem::exists(dir / "settings.json.tmp.77" / "inside"));
  }
}

TEST(RemoveStaleTemporaries, MissingFolderHasNoneAndAFileIsNoFolder) {
  testing::TempDir dir;
  EXPECT_EQ(remove_stale_temporaries(dir / "missing", "cookies", KeepTemporaries::none).value_or(99), 0u);
  ASSERT_TRUE(write_file(dir / "file", "", 0600, Flush::no));
  auto removed = remove_stale_temporaries(dir / "file", "cookies", KeepTemporaries::none);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "read folder: Not a directory");
}

TEST(ReadFile, ErrorsCarryTheCause) {
  testing::TempDir dir;
  EXPECT_EQ(read_file(dir / "missing").error(), "No such file or directory");
  EXPECT_EQ(read_file(dir.path()).error(), "Is a directory");
}

TEST(CreateDirectories, MakesParentsPrivateAndFailsOnAFile) {
  testing::TempDir dir;
  auto deep = dir / "a" / "b" / "c";
  ASSERT_TRUE(make_directories(deep));
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_TRUE(make_directories(deep));  // already there
  ASSERT_TRUE(write_file(dir / "file", "", 0600, Flush::no));
  EXPECT_FALSE(make_directories(dir / "file" / "sub"));
}

}  // namespace
}  // namespace lumaro
