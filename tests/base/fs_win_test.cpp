#include "base/fs.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "base/wide.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

// What Windows does its own way: UTF-16 file names, sharing modes of open files, no modes.

namespace lumaro {
namespace {

using testing::names_in;

struct HandleCloser {
  void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// Another program holding `path` open for reading, sharing what `share` allows.
UniqueHandle open_elsewhere(const std::filesystem::path& path, DWORD share) {
  HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// Names outside the ANSI code page survive the whole way: the folder, the save with its temporary
// name, the reading, the listing, and the clean-up of another process's leftover.
TEST(Utf8Paths, NonAsciiNamesAreTheSameFileThroughout) {
  testing::TempDir dir;
  const std::string folder = "Zo\u00eb \u65e5\u672c \U0001F4C5";
  const std::string stem = "r\u00e9glages-\u0434\u0430\u043d\u043d\u044b\u0435.json";
  const auto target = dir / utf8_path(folder) / utf8_path(stem);
  ASSERT_TRUE(make_directories(target.parent_path()));
  ASSERT_TRUE(write_file(target.parent_path() / utf8_path(stem + ".tmp.5"), "stale", 0600, Flush::no));
  ASSERT_TRUE(replace_file_atomically(target, "caf\u00e9"));
  EXPECT_EQ(read_file(target).value_or(""), "caf\u00e9");
  EXPECT_EQ(path_utf8(target.filename()), stem);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{folder});

  // The name Windows itself knows, typed as UTF-16 here, is the file that was written.
  const std::wstring wide_target = dir.path().native() +
                                   L"\\Zo\u00eb \u65e5\u672c \U0001F4C5\\"
                                   L"r\u00e9glages-\u0434\u0430\u043d\u043d\u044b\u0435.json";
  EXPECT_NE(::GetFileAttributesW(wide_target.c_str()), INVALID_FILE_ATTRIBUTES);

  auto removed = remove_stale_temporaries(target.parent_path(), stem, KeepTemporaries::none);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{stem});
}

// A save never leaves a half-written file or its temporary behind, whatever holds the names.
TEST(ReplaceFileAtomically, FailuresLeaveTheOldFileAndNoTemporary) {
  const std::string denied = windows_error_text(ERROR_ACCESS_DENIED);
  const std::string own_tmp = "x.json.tmp." + std::to_string(::GetCurrentProcessId());
  struct Case {
    const char* what;
    enum { folder_at_target, folder_at_tmp } setup;
    std::string error;
  } cases[] = {
      {"a folder where the file should go", Case::folder_at_target, "rename: " + denied},
      {"a folder holds the temporary name", Case::folder_at_tmp, "write tmp: " + denied},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto target = dir / "x.json";
    std::vector<std::string> expected = {"x.json"};
    if (c.setup == Case::folder_at_target) {
      ASSERT_TRUE(make_directories(target));
    } else {
      ASSERT_TRUE(write_file(target, "old content", 0600, Flush::no));
      ASSERT_TRUE(make_directories(dir / own_tmp));
      expected.push_back(own_tmp);
    }
    auto st = replace_file_atomically(target, "new content");
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error(), c.error) << c.what;
    if (c.setup != Case::folder_at_target) {
      EXPECT_EQ(read_file(target).value_or(""), "old content") << c.what;
    }
    std::ranges::sort(expected);
    EXPECT_EQ(names_in(dir.path()), expected) << c.what;
  }
}

// A file another program holds open without sharing its deletion keeps its old bytes: the save
// fails without leaving its temporary file, and succeeds once the other program has closed it.
TEST(ReplaceFileAtomically, FileOpenElsewhereIsReplacedOnceClosed) {
  testing::TempDir dir;
  const auto target = dir / "cookies.json";
  ASSERT_TRUE(write_file(target, "old", 0600, Flush::no));
  {
    auto reader = open_elsewhere(target, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(reader);
    auto st = replace_file_atomically(target, "new");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().starts_with("rename: ")) << st.error();
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"cookies.json"});
  }
  EXPECT_EQ(read_file(target).value_or(""), "old");
  ASSERT_TRUE(replace_file_atomically(target, "new"));
  EXPECT_EQ(read_file(target).value_or(""), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"cookies.json"});
}

// The sync of a folder is a rename's own write-through on Windows.
TEST(SyncFolder, IsNothingToDo) {
  testing::TempDir dir;
  EXPECT_TRUE(sync_folder(dir.path()));
  EXPECT_TRUE(sync_folder(dir / "missing"));
}

}  // namespace
}  // namespace lumaro
