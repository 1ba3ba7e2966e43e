#include "webapp_host/downloads.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include "base/text.h"

#include "tests/support/temp_dir.h"

namespace lumaro {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// Windows paths take "\\" as a separator too, and its file names are UTF-16, so a name that is not
// UTF-8 never reaches the Downloads folder there.
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// Writes one byte, so an existing file can be told from the empty one that a reservation creates.
void touch(const fs::path& path) { std::ofstream(path) << "x"; }

// A file that cannot be opened reads as empty, so a comparison with "x" also fails when the file
// has vanished.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

class DownloadDestination : public ::testing::Test {
 protected:
  // Declared before `folder_`, whose initialiser uses it. Each test gets a fresh fixture and so a
  // fresh directory.
  testing::TempDir temp_;
  // Not created yet: download_destination makes it.
  fs::path folder_ = temp_ / "home" / "Downloads";
};

TEST_F(DownloadDestination, CreatesTheFolderAndNamesTheFile) {
  struct Case {
    const char* proposed;
    const char* url;
    const char* expected;
  } cases[] = {
      {"/tmp/webkit-1234/report.pdf", "https://www.tandor.com/files/x.pdf", "report.pdf"},
      {"report.pdf", "https://www.tandor.com/files/x.pdf", "report.pdf"},
      {"", "https://www.tandor.com/files/week.ics?token=1#top", "week.ics"},
      {"/tmp/dir/", "https://www.tandor.com/files/week.ics", "week.ics"},
      {"", "https://www.tandor.com/files/a%2Fb", "a%2Fb"},
      {"", "https://www.tandor.com/files/%2E%2E", "%2E%2E"},
      {"", "https://www.tandor.com/files/", "download"},
      {"", "https://www.tandor.com", "download"},
      {"", "data:text/calendar;base64,QUJD/REVG", "download"},
      {"", "blob:https://www.tandor.com/5f6e", "download"},
      // Hostile names never leave the folder or reach the file system as they are.
      {"..", "https://www.tandor.com/files/x.pdf", "download"},
      {"/tmp/.", "https://www.tandor.com/files/x.pdf", "download"},
      {"a\\..\\b", "https://www.tandor.com/files/x.pdf", kWindows ? "b" : "download"},
      {"\x01x", "https://www.tandor.com/files/x.pdf", "download"},
      {"x\x7f.pdf", "https://www.tandor.com/files/x.pdf", "download"},
      {"line\nbreak.txt", "https://www.tandor.com/files/x.pdf", "download"},
      {"", "https://www.tandor.com/files/..", "download"},
      // The proposal is a path: only its final component is used.
      {"a/b", "https://www.tandor.com/files/x.pdf", "b"},
      {"../../etc/passwd", "https://www.tandor.com/files/x.pdf", "passwd"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A folder of its own per case: every call reserves its name.
    const fs::path folder = folder_ / std::to_string(i++);
    auto path = download_destination(folder, c.proposed, c.url);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, folder / c.expected) << "proposed `" << c.proposed << "`, url " << c.url;
    // Linux reserves the name with an empty file; Windows holds it in the process, as its engine
    // wants a destination that does not exist yet.
    if (kWindows) {
      EXPECT_FALSE(fs::exists(*path)) << *path;
    } else {
      EXPECT_TRUE(fs::is_regular_file(*path) && fs::file_size(*path) == 0) << *path;
    }
  }
}

// Two downloads at once never share a name, and a name comes free again once its download ended
// (where nothing of it was kept).
TEST_F(DownloadDestination, AReservedNameStaysTakenUntilItsDownloadEnds) {
  auto first = download_destination(folder_, "report.pdf", "");
  auto second = download_destination(folder_, "report.pdf", "");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->filename(), "report.pdf");
  EXPECT_EQ(second->filename(), "report (1).pdf");
  release_file_name(*first);
  release_file_name(*second);
  auto again = download_destination(folder_, "report.pdf", "");
  ASSERT_TRUE(again) << again.error();
  // On Linux the empty file of the first reservation is still there.
  EXPECT_EQ(again->filename(), kWindows ? "report.pdf" : "report (2).pdf");
}

TEST_F(DownloadDestination, ExistingNamesGetTheFirstFreeSuffixBeforeTheExtension) {
  fs::create_directories(folder_);
  for (const char* name : {"report.pdf", "report (1).pdf", "notes", "download", "download (1)",
                           "archive.tar.gz", ".bashrc", "\xff\xfe.pdf", "name.\xff"}) {
    if (kWindows && !is_valid_utf8(name)) continue;
    touch(folder_ / name);
  }
  // The number goes before the last extension only, hence "archive.tar (1).gz", and a leading dot
  // starts no extension, hence ".bashrc (1)". Where a number is needed, a part that is not UTF-8
  // is replaced or dropped: the stem becomes "download", giving "download (1).pdf" although
  // "download.pdf" is free, and a bad extension disappears, giving "name (1)".
  struct Case {
    const char* proposed;
    const char* url;
    const char* expected;
  } cases[] = {
      {"report.pdf", "https://x.test/", "report (2).pdf"},
      {"notes", "https://x.test/", "notes (1)"},
      {"", "https://x.test/files/", "download (2)"},
      {"archive.tar.gz", "https://x.test/", "archive.tar (1).gz"},
      {".bashrc", "https://x.test/", ".bashrc (1)"},
      {"\xff\xfe.pdf", "https://x.test/", "download (1).pdf"},
      {"name.\xff", "https://x.test/", "name (1)"},
  };
  for (const auto& c : cases) {
    if (kWindows && !is_valid_utf8(c.proposed)) continue;
    auto path = download_destination(folder_, c.proposed, c.url);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, folder_ / c.expected) << c.proposed;
  }
  // Nothing that was there was touched.
  EXPECT_EQ(read_text(folder_ / "report.pdf"), "x");
  EXPECT_EQ(read_text(folder_ / "download (1)"), "x");
}

TEST_F(DownloadDestination, ADanglingLinkCountsAsTaken) {
  fs::create_directories(folder_);
  std::error_code no_link;
  // The target does not exist, so a check that follows the link would call the name free, and
  // creating the file could then write through the link to a place outside the folder.
  fs::create_symlink(temp_ / "elsewhere" / "report.pdf", folder_ / "report.pdf", no_link);
  // Windows lets only administrators and developer mode make links; wine makes none.
  if (no_link) GTEST_SKIP() << "no symbolic link: " << no_link.message();
  EXPECT_EQ(download_destination(folder_, "report.pdf", ""), folder_ / "report (1).pdf");
  EXPECT_FALSE(fs::exists(temp_ / "elsewhere" / "report.pdf"));
}

TEST_F(DownloadDestination, DownloadsAtOnceNeverShareAFile) {
  // Many downloads of the same name are asked for at the same moment, from several threads.
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  // One list per thread, so the threads need no lock. A failed call adds nothing and shows up as a
  // missing path in the count below.
  std::vector<std::vector<fs::path>> chosen(kThreads);
  {
    // The threads are joined when this vector is destroyed at the end of the block, so `chosen` is
    // complete before it is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // The folder does not exist at first, so the threads also compete to create it.
          auto path = download_destination(folder_, "invite.ics", "");
          if (path) chosen[t].push_back(*path);
        }
      });
    }
  }
  std::set<fs::path> distinct;
  for (const auto& paths : chosen) distinct.insert(paths.begin(), paths.end());
  // 8 threads with 25 calls each must give 200 different paths; a failed call or a shared name
  // would lower the figure.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_TRUE(distinct.contains(folder_ / "invite.ics"));
  // The plain name and the numbers 1 to 199 make up the 200 names, so finding 199 as well shows
  // that none was skipped.
  EXPECT_TRUE(distinct.contains(folder_ / ("invite (" + std::to_string(kThreads * kEach - 1) + ").ics")));
}

TEST_F(DownloadDestination, AllNamesTakenIsAnErrorAndOverwritesNothing) {
  fs::create_directories(folder_);
  touch(folder_ / "big.bin");
  // Takes every number up to 9999, the last one tried, so that the search runs out.
  for (int n = 1; n <= 9999; ++n) touch(folder_ / ("big (" + std::to_string(n) + ").bin"));
  auto path = download_destination(folder_, "big.bin", "");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "reserve download: every name for big.bin is taken");
  EXPECT_EQ(read_text(folder_ / "big.bin"), "x");
  // Freeing only the highest number shows that the limit itself is still tried.
  fs::remove(folder_ / "big (9999).bin");
  EXPECT_EQ(download_destination(folder_, "big.bin", ""), folder_ / "big (9999).bin");
}

TEST_F(DownloadDestination, NamesTooLongForTheFileSystemAreShortened) {
  struct Case {
    std::string proposed;
    const char* ends_with;
  } cases[] = {
      {std::string(10000, 'a') + ".pdf", "a.pdf"},
      {std::string(300, 'b'), "b"},
      // A character is never cut in half.
      {[] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += "\xc3\xa9";
         return s + ".txt";
       }(),
       "\xc3\xa9.txt"},
      // An extension too long to be one is part of the name.
      {"x." + std::string(400, 'e'), "e"},
  };
  for (const auto& c : cases) {
    auto path = download_destination(folder_, c.proposed, "");
    ASSERT_TRUE(path) << path.error();
    const std::string name = path->filename().string();
    EXPECT_EQ(path->parent_path(), folder_);
    EXPECT_LE(name.size(), 240u);
    EXPECT_TRUE(name.ends_with(c.ends_with)) << name;
    EXPECT_TRUE(is_valid_utf8(name));
    EXPECT_EQ(fs::exists(*path), !kWindows);
  }
  // A second download of the same long name still fits, with its suffix.
  auto again = download_destination(folder_, std::string(10000, 'a') + ".pdf", "");
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->filename().string().ends_with("a (1).pdf"));
}

TEST_F(DownloadDestination, AFolderThatCannotBeMadeIsAnError) {
  // Only the parent is created, so that the next line can put a plain file at the folder's own
  // path.
  fs::create_directories(folder_.parent_path());
  touch(folder_);  // a file where the folder should be
  auto path = download_destination(folder_, "report.pdf", "");
  ASSERT_FALSE(path);
  // Only the prefix is compared, because the rest depends on the system's own error text.
  EXPECT_TRUE(path.error().starts_with("reserve download: ")) << path.error();
}

// Works on strings alone, so the Windows rules are checked on every platform.
TEST(WindowsFileName, RefusedCharactersTrailingDotsAndDeviceNames) {
  // Each refused character becomes one underscore, trailing dots and spaces are removed, and a
  // name with nothing left becomes "download". Device names match in either case and with an
  // extension, so "nul.txt" gains an underscore, but only as the whole stem: "console.txt" and
  // "auxiliary" stay as they are.
  struct Case {
    const char* name;
    const char* windows;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"Meeting: notes?.pdf", "Meeting_ notes_.pdf"},
      {"a<b>c\"d|e*f", "a_b_c_d_e_f"},
      // A colon would otherwise write a stream of the file "invite".
      {"invite:ics", "invite_ics"},
      {"trailing. . ", "trailing"},
      {"...", "download"},
      {"CON", "_CON"},
      {"nul.txt", "_nul.txt"},
      {"com1.ics", "_com1.ics"},
      {"LPT9", "_LPT9"},
      {"COM0", "COM0"},
      {"console.txt", "console.txt"},
      {"auxiliary", "auxiliary"},
      {"caf\u00e9.ics", "caf\u00e9.ics"},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_file_name(c.name), c.windows) << c.name;
}

TEST(DownloadNotification, TitlesAndBodies) {
  // The body uses the final component of the path. With no path, an empty final component, or a
  // name that is not UTF-8, it says "file" instead, so the text shown is always readable.
  struct Case {
    std::optional<fs::path> path;
    bool success;
    DownloadNotice expected;
  } cases[] = {
      {"/home/u/Downloads/report.pdf",
       true,
       {"Lumaro Calendar download complete", "report.pdf saved to Downloads"}},
      {"/home/u/Downloads/report.pdf",
       false,
       {"Lumaro Calendar download failed", "Could not download report.pdf"}},
      {std::nullopt, true, {"Lumaro Calendar download complete", "file saved to Downloads"}},
      {std::nullopt, false, {"Lumaro Calendar download failed", "Could not download file"}},
      {"/home/u/Downloads/", true, {"Lumaro Calendar download complete", "file saved to Downloads"}},
      {"/home/u/Downloads/\xff.pdf", true, {"Lumaro Calendar download complete", "file saved to Downloads"}},
  };
  for (const auto& c : cases) {
    if (kWindows && c.path && c.path->filename() == fs::path("\xff.pdf")) continue;
    // A missing path is printed as "(no path)", since reading the empty optional for the failure
    // message would be undefined.
    EXPECT_EQ(download_notification("Lumaro Calendar", c.path, c.success), c.expected)
        << (c.path ? c.path->string() : "(no path)") << " success=" << c.success;
  }
}

}  // namespace
}  // namespace lumaro
