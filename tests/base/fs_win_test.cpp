#include "base/fs.h"

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fs_win.h"
#include "base/wide.h"
#include "base/win_handle.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

// What Windows does its own way: UTF-16 file names, sharing modes of open files, access lists
// instead of modes.

namespace lumaro {
namespace {

using testing::names_in;
using win::UniqueHandle;

// Another program holding `path` open for reading, sharing what `share` allows.
UniqueHandle open_elsewhere(const std::filesystem::path& path, DWORD share) {
  return UniqueHandle(::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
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

// Whatever holds the file open, a save goes through once the holder lets go within about a
// second; one that never lets go fails the save, which leaves the old bytes and no temporary.
TEST(ReplaceFileAtomically, FileOpenElsewhereIsReplacedOnceReleased) {
  struct Case {
    const char* what;
    DWORD share;
    std::chrono::milliseconds held;  // zero: held for the whole save
  } cases[] = {
      {"shared for deletion, released soon", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
       std::chrono::milliseconds(300)},
      {"not shared for deletion, released soon", FILE_SHARE_READ | FILE_SHARE_WRITE,
       std::chrono::milliseconds(300)},
      {"not shared at all, released soon", 0, std::chrono::milliseconds(300)},
      {"not shared for deletion, never released", FILE_SHARE_READ | FILE_SHARE_WRITE,
       std::chrono::milliseconds(0)},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto target = dir / "cookies.json";
    ASSERT_TRUE(write_file(target, "old", 0600, Flush::no)) << c.what;
    auto holder = open_elsewhere(target, c.share);
    ASSERT_TRUE(holder) << c.what << ": " << windows_error_text(::GetLastError());
    std::jthread releaser;
    if (c.held.count() > 0) {
      releaser = std::jthread([&holder, held = c.held] {
        std::this_thread::sleep_for(held);
        holder.reset();
      });
    }
    auto st = replace_file_atomically(target, "new");
    releaser = {};
    holder.reset();
    if (c.held.count() > 0) {
      EXPECT_TRUE(st) << c.what << ": " << st.error();
      EXPECT_EQ(read_file(target).value_or(""), "new") << c.what;
    } else {
      ASSERT_FALSE(st) << c.what;
      // Windows names the holder's lock either way, by the rename that meets it.
      EXPECT_TRUE(st.error() == "rename: " + windows_error_text(ERROR_SHARING_VIOLATION) ||
                  st.error() == "rename: " + windows_error_text(ERROR_ACCESS_DENIED))
          << c.what << ": " << st.error();
      EXPECT_EQ(read_file(target).value_or(""), "old") << c.what;
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"cookies.json"}) << c.what;
  }
}

// The rename's decisions, with its system calls played by the test: what each attempt answers,
// and which calls were made in turn.
TEST(ReplaceByRename, FallsBackRetriesAndGivesUp) {
  struct Case {
    const char* what;
    std::vector<DWORD> posix;  // the answers of the POSIX rename, in turn
    std::vector<DWORD> move;   // the answers of MoveFileExW, in turn
    std::string calls;         // p: POSIX rename, m: MoveFileExW, w: a pause
    std::string error;         // empty: renamed
  } cases[] = {
      {"POSIX rename at once", {0}, {}, "p", ""},
      {"a volume without POSIX renames", {ERROR_INVALID_PARAMETER}, {0}, "pm", ""},
      {"not supported", {ERROR_NOT_SUPPORTED}, {0}, "pm", ""},
      {"invalid function", {ERROR_INVALID_FUNCTION}, {0}, "pm", ""},
      {"a lock that goes away", {ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED, 0}, {}, "pwpwp", ""},
      {"the fallback retried alone", {ERROR_INVALID_PARAMETER}, {ERROR_SHARING_VIOLATION, 0}, "pmwm", ""},
      {"a lock that stays",
       std::vector<DWORD>(win::kRenameAttempts, ERROR_SHARING_VIOLATION),
       {},
       "pwpwpwpwpwpwpwpwpwp",
       windows_error_text(ERROR_SHARING_VIOLATION)},
      {"a missing folder is not retried",
       {ERROR_PATH_NOT_FOUND},
       {},
       "p",
       windows_error_text(ERROR_PATH_NOT_FOUND)},
      {"the fallback's own failure",
       {ERROR_NOT_SUPPORTED},
       {ERROR_DISK_FULL},
       "pm",
       windows_error_text(ERROR_DISK_FULL)},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    std::deque<DWORD> posix(c.posix.begin(), c.posix.end());
    std::deque<DWORD> move(c.move.begin(), c.move.end());
    std::string calls;
    const auto next = [](std::deque<DWORD>& answers) {
      if (answers.empty()) return static_cast<DWORD>(ERROR_GEN_FAILURE);
      const DWORD answer = answers.front();
      answers.pop_front();
      return answer;
    };
    win::RenameSteps steps{
        [&](HANDLE, const std::filesystem::path& to) {
          EXPECT_EQ(to, dir / "to");
          calls += 'p';
          return next(posix);
        },
        [&](const std::filesystem::path& from, const std::filesystem::path& to) {
          EXPECT_EQ(from, dir / "from");
          EXPECT_EQ(to, dir / "to");
          calls += 'm';
          return next(move);
        },
        [&](std::chrono::milliseconds pause) {
          EXPECT_EQ(pause, win::kRenamePause);
          calls += 'w';
        },
    };
    auto st = win::replace_by_rename(nullptr, dir / "from", dir / "to", steps);
    EXPECT_EQ(calls, c.calls) << c.what;
    EXPECT_EQ(st ? std::string() : st.error(), c.error) << c.what;
  }
}

// A folder in the way denies access for good: it is not waited for.
TEST(ReplaceByRename, AFolderInTheWayIsNotRetried) {
  testing::TempDir dir;
  ASSERT_TRUE(make_directories(dir / "to"));
  std::string calls;
  win::RenameSteps steps{
      [&](HANDLE, const std::filesystem::path&) {
        calls += 'p';
        return static_cast<DWORD>(ERROR_ACCESS_DENIED);
      },
      [&](const std::filesystem::path&, const std::filesystem::path&) {
        calls += 'm';
        return static_cast<DWORD>(ERROR_ACCESS_DENIED);
      },
      [&](std::chrono::milliseconds) { calls += 'w'; },
  };
  auto st = win::replace_by_rename(nullptr, dir / "from", dir / "to", steps);
  EXPECT_EQ(st.error(), windows_error_text(ERROR_ACCESS_DENIED));
  EXPECT_EQ(calls, "p");
}

// An access list as Windows reports it: protected or not, and its entries.
struct Access {
  bool protected_dacl = false;
  std::vector<std::string> entries;  // "allow:{mask}:{SID}", or the type of another entry

  friend bool operator==(const Access&, const Access&) = default;
};

Access access_in(PSECURITY_DESCRIPTOR descriptor) {
  Access access;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  EXPECT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
  access.protected_dacl = (control & SE_DACL_PROTECTED) != 0;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  EXPECT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  for (DWORD i = 0; present && dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      access.entries.push_back("type " + std::to_string(header->AceType));
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    std::string sid = "?";
    wchar_t* text = nullptr;
    if (::ConvertSidToStringSidW(reinterpret_cast<PSID>(&allowed->SidStart), &text)) {
      sid = narrow(text);
      ::LocalFree(text);
    }
    access.entries.push_back("allow:" + std::to_string(allowed->Mask) + ":" + sid +
                             (header->AceFlags != 0 ? ":flags " + std::to_string(header->AceFlags) : ""));
  }
  return access;
}

Access access_of(const std::filesystem::path& path) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD error = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                              nullptr, nullptr, nullptr, nullptr, &raw);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS)) << windows_error_text(error);
  if (error != ERROR_SUCCESS) return {};
  std::unique_ptr<void, decltype(&::LocalFree)> descriptor(raw, &::LocalFree);
  return access_in(raw);
}

// wine keeps no access list of a file: it answers one made from the file's Unix mode.
bool under_wine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::string current_user_sid() {
  UniqueHandle token;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.out()));
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  EXPECT_TRUE(::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size));
  wchar_t* text = nullptr;
  EXPECT_TRUE(::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text));
  std::string sid = narrow(text);
  ::LocalFree(text);
  return sid;
}

// What a file of the user's secrets is created with: one entry, full access for the user of this
// process, and nothing inherited from the folder.
TEST(OwnerOnlySecurity, GrantsTheUserAloneAndInheritsNothing) {
  auto security = win::OwnerOnlySecurity::for_current_user();
  ASSERT_TRUE(security) << security.error();
  const SECURITY_ATTRIBUTES attributes = security->attributes();
  EXPECT_EQ(attributes.nLength, sizeof attributes);
  EXPECT_FALSE(attributes.bInheritHandle);
  const Access expected{true, {"allow:" + std::to_string(FILE_ALL_ACCESS) + ":" + current_user_sid()}};
  EXPECT_EQ(access_in(attributes.lpSecurityDescriptor), expected);
  // The descriptor lives on the heap: a moved owner still points at a whole list.
  win::OwnerOnlySecurity moved = std::move(*security);
  EXPECT_EQ(access_in(moved.attributes().lpSecurityDescriptor), expected);
}

// An owner-only mode gives the saved file that list, and a save over a file with a wider list
// narrows it, a leftover temporary of a killed save included; any other mode leaves the folder's
// list. Only a real Windows keeps access lists of files.
TEST(ReplaceFileAtomically, OwnerOnlyModeIsAProtectedListOfTheUserAlone) {
  if (under_wine()) GTEST_SKIP() << "wine keeps no access lists of files";
  const Access owner_only{true, {"allow:" + std::to_string(FILE_ALL_ACCESS) + ":" + current_user_sid()}};
  testing::TempDir dir;
  const auto cookies = dir / "cookies.json";
  ASSERT_TRUE(replace_file_atomically(cookies, "[]", 0644));
  EXPECT_NE(access_of(cookies), owner_only);
  for (const char* bytes : {"[{\"name\":\"SID\"}]", "[]"}) {
    ASSERT_TRUE(replace_file_atomically(cookies, bytes, kPrivateFileMode));
    EXPECT_EQ(access_of(cookies), owner_only);
    EXPECT_EQ(read_file(cookies).value_or(""), bytes);
  }
  const std::string tmp = "settings.json.tmp." + std::to_string(::GetCurrentProcessId());
  ASSERT_TRUE(write_file(dir / tmp, "stale", 0644, Flush::no));
  ASSERT_TRUE(replace_file_atomically(dir / "settings.json", "{}"));
  EXPECT_EQ(access_of(dir / "settings.json"), owner_only);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"cookies.json", "settings.json"}));
}

// Windows has no flush of a folder; the rename is in the volume's journal or written through.
TEST(SyncFolder, IsNothingToDo) {
  testing::TempDir dir;
  EXPECT_TRUE(sync_folder(dir.path()));
  EXPECT_TRUE(sync_folder(dir / "missing"));
}

}  // namespace
}  // namespace lumaro
