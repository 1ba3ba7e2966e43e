#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace lumaro {
namespace {

using testing::mode_of;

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

TEST(ReplaceFileAtomically, FailedRenameKeepsTheOldFile) {
  testing::TempDir dir;
  auto target = dir / "x.json";
  ASSERT_TRUE(make_directories(target));  // a folder where the file should go: rename fails
  auto st = replace_file_atomically(target, "data", kPrivateFileMode, "x.tmp.1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().rfind("rename: ", 0), 0u) << st.error();
  EXPECT_TRUE(std::filesystem::exists(dir / "x.tmp.1"));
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
