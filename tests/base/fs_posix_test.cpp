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

// What only POSIX systems have: permission modes, resource limits, folders without read access.

namespace lumaro {
namespace {

using testing::mode_of;
using testing::names_in;

// A file that once was too open is narrowed by the next save.
TEST(ReplaceFileAtomically, LeavesTheFileOwnerOnly) {
  testing::TempDir dir;
  auto target = dir / "settings.json";
  ASSERT_TRUE(write_file(target, "old", 0644, Flush::no));
  ASSERT_TRUE(replace_file_atomically(target, "new content"));
  EXPECT_EQ(mode_of(target), 0600u);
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

TEST(CreateDirectories, MakesParentsPrivate) {
  testing::TempDir dir;
  ASSERT_TRUE(make_directories(dir / "a" / "b" / "c"));
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a" / "b" / "c"), 0700u);
}

}  // namespace
}  // namespace lumaro
