/*
 * Runs saves, renames, clean-up, reading and folder creation against real files and checks what is
 * left on disk. Tests that touch the disk work in a temporary folder of their own, and the
 * table-driven ones make a new one for each row, so no row sees another's files. A row sets up its
 * obstacle, makes the call, then compares the result and usually the folder's whole listing, so
 * that one file too many fails as surely as one missing. Where the wording of an error depends on
 * the system, the expected text comes from the shared constants instead of a literal.
 */
#include "base/fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/base/os_texts.h"
#include "tests/support/files.h"
#include "tests/support/os_files.h"
#include "tests/support/temp_dir.h"

namespace lumaro {
namespace {

using testing::names_in;

TEST(ReplaceFileAtomically, WritesWholeFileAndLeavesNoTemporary) {
  testing::TempDir dir;
  auto target = dir / "settings.json";
  // An existing file makes the save replace something; without it only the creation of a new file
  // would be tested.
  ASSERT_TRUE(write_file(target, "old", 0644, Flush::no));
  ASSERT_TRUE(replace_file_atomically(target, "new content"));
  EXPECT_EQ(read_file(target).value(), "new content");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

// A caller that words a failed replace itself learns the step from the value, not the text.
TEST(ReplaceFileAtomically, DetailedFailureNamesTheStep) {
  struct Case {
    const char* what;
    bool target_is_folder;
    ReplaceFailure::Step step;
    const char* text_start;
  } cases[] = {
      {"a folder holds the temporary name", false, ReplaceFailure::Step::write_tmp, "write tmp: "},
      {"a folder where the file should go", true, ReplaceFailure::Step::rename, "rename: "},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto target = dir / "x.json";
    // One folder decides which step fails. At `x.tmp` it stops the write of the temporary; at
    // `x.json` that write succeeds and the rename is the first step to meet it.
    ASSERT_TRUE(make_directories(c.target_is_folder ? target : dir / "x.tmp"));
    auto failed = replace_file_atomically_detailed(target, "new", kPrivateFileMode, "x.tmp");
    ASSERT_FALSE(failed) << c.what;
    EXPECT_EQ(failed.error().step, c.step) << c.what;
    EXPECT_EQ(failed.error().cause, testing::kFolderInTheWay) << c.what;
    EXPECT_EQ(failed.error().text(), c.text_start + testing::kFolderInTheWay) << c.what;
    // The obstacle is still there after the first failure, so the plain call fails at the same
    // step and must give the same text, such as "rename: " followed by the cause.
    EXPECT_EQ(replace_file_atomically(target, "new", kPrivateFileMode, "x.tmp").error(),
              failed.error().text())
        << c.what;
  }
}

// Never replaces what holds the name, whatever it is; the source then stays where it was.
TEST(RenameWithoutReplacing, RenamesOnlyToAFreeName) {
  struct Case {
    const char* what;
    bool source;
    enum { none, file, folder } target;
    // A taken name is a successful call with its own outcome, not an error; only a missing source
    // is expected to fail.
    std::optional<RenameOutcome> outcome;  // nothing: the error below
    const char* error;
  } cases[] = {
      {"free name", true, Case::none, RenameOutcome::renamed, ""},
      {"a file holds the name", true, Case::file, RenameOutcome::name_taken, ""},
      {"a folder holds the name", true, Case::folder, RenameOutcome::name_taken, ""},
      {"no source", false, Case::none, std::nullopt, testing::kNoSuchFile.c_str()},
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
    // The row without an outcome must end here, since `*c.outcome` below may not be read when it
    // is empty.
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
      // Reading a folder as a file fails, so the fallback text shows that the folder still holds
      // the name; a file there must still read "kept".
      EXPECT_EQ(read_file(dir / "to").value_or("<a folder>"), c.target == Case::file ? "kept" : "<a folder>")
          << c.what;
    }
  }
}

TEST(TemporaryFileName, IsTheStemThenTmpThenThePid) {
  // The extension stays part of the stem, so `settings.json` and `settings.other` would get
  // different temporary names.
  EXPECT_EQ(temporary_file_name("settings.json", 4242), "settings.json.tmp.4242");
  EXPECT_EQ(temporary_file_name("cookies", 7), "cookies.tmp.7");
}

// Only what a save of `settings.json` could have left is removed; the current process's own name
// only when asked.
TEST(RemoveStaleTemporaries, RemovesExactlyTheTemporaryNamesOfOtherProcesses) {
  const std::string own = temporary_file_name("settings.json", testing::current_process_id());
  // A row with both flags false stays in either mode. These are near misses: the ending must be a
  // process id just as a save writes it, so `12a`, `-5`, `012` with its leading zero and the
  // eleven-digit number do not count, nor does a different stem before `.tmp.`.
  struct Case {
    std::string name;
    bool stale;  // removed with KeepTemporaries::of_this_process
    bool own;    // removed with KeepTemporaries::none as well
  } cases[] = {
      {"settings.json.tmp.1", true, false},
      {"settings.json.tmp.4194304", true, false},
      {own, false, true},
      {"settings.json", false, false},
#ifndef _WIN32
      {"settings.json.tmp.", false, false},  // Windows drops a name's final dot
#endif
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
      // Two rows are stale and one is the process's own, so the expected count is 2 when own names
      // are kept and 3 when they are not.
      if (c.stale || (c.own && keep == KeepTemporaries::none)) {
        ++removable;
      } else {
        left.push_back(c.name);
      }
    }
    // Names of the pattern that a save never writes as a plain file are not its leftovers.
    ASSERT_TRUE(make_directories(dir / "settings.json.tmp.77" / "inside"));
    left.push_back("settings.json.tmp.77");
    // Windows lets only some users make links; where one can be made, it stays too.
    std::error_code no_link;
    // The overload with an error code reports a refused link instead of throwing, which would end
    // the test.
    std::filesystem::create_symlink(dir / "settings.json", dir / "settings.json.tmp.78", no_link);
    if (!no_link) left.push_back("settings.json.tmp.78");
    // The vectors are compared in order, while the names were gathered in table order with the
    // folder and link last.
    std::ranges::sort(left);

    auto removed = remove_stale_temporaries(dir.path(), "settings.json", keep);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, removable);
    EXPECT_EQ(names_in(dir.path()), left);
    EXPECT_EQ(read_file(dir / "settings.json").value_or(""), "secret");
    // The listing shows only the top level, so the folder's content is checked separately.
    EXPECT_TRUE(std::filesystem::exists(dir / "settings.json.tmp.77" / "inside"));
  }
}

TEST(RemoveStaleTemporaries, MissingFolderHasNoneAndAFileIsNoFolder) {
  testing::TempDir dir;
  // A missing folder counts as a success with nothing removed; an error would turn into 99 and
  // fail the comparison.
  EXPECT_EQ(remove_stale_temporaries(dir / "missing", "cookies", KeepTemporaries::none).value_or(99), 0u);
  ASSERT_TRUE(write_file(dir / "file", "", 0600, Flush::no));
  auto removed = remove_stale_temporaries(dir / "file", "cookies", KeepTemporaries::none);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "read folder: " + testing::kNotAFolder);
}

TEST(ReadFile, ErrorsCarryTheCause) {
  testing::TempDir dir;
  // The cause stands alone here, without a step before it as in "read folder: " or "write tmp: ".
  EXPECT_EQ(read_file(dir / "missing").error(), testing::kNoSuchFile);
  EXPECT_EQ(read_file(dir.path()).error(), "Is a directory");
}

TEST(CreateDirectories, MakesParentsAndFailsOnAFile) {
  testing::TempDir dir;
  auto deep = dir / "a" / "b" / "c";
  ASSERT_TRUE(make_directories(deep));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_TRUE(make_directories(deep));  // already there
  ASSERT_TRUE(write_file(dir / "file", "", 0600, Flush::no));
  // A file cannot serve as a parent, so the call has to report failure instead of replacing it.
  EXPECT_FALSE(make_directories(dir / "file" / "sub"));
}

}  // namespace
}  // namespace lumaro
