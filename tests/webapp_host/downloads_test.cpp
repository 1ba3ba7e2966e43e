#include "webapp_host/downloads.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace lumaro {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

class DownloadDestination : public ::testing::Test {
 protected:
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
      {"a\\..\\b", "https://www.tandor.com/files/x.pdf", "download"},
      {"\x01x", "https://www.tandor.com/files/x.pdf", "download"},
      {"x\x7f.pdf", "https://www.tandor.com/files/x.pdf", "download"},
      {"line\nbreak.txt", "https://www.tandor.com/files/x.pdf", "download"},
      {"", "https://www.tandor.com/files/..", "download"},
      // The proposal is a path: only its final component is used.
      {"a/b", "https://www.tandor.com/files/x.pdf", "b"},
      {"../../etc/passwd", "https://www.tandor.com/files/x.pdf", "passwd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(download_destination(folder_, c.proposed, c.url), folder_ / c.expected)
        << "proposed `" << c.proposed << "`, url " << c.url;
  }
  EXPECT_TRUE(fs::is_directory(folder_));
}

TEST_F(DownloadDestination, ExistingNamesGetTheFirstFreeSuffixBeforeTheExtension) {
  fs::create_directories(folder_);
  for (const char* name : {"report.pdf", "report (1).pdf", "notes", "download", "download (1)",
                           "archive.tar.gz", ".bashrc", "\xff\xfe.pdf", "name.\xff"}) {
    touch(folder_ / name);
  }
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
    EXPECT_EQ(download_destination(folder_, c.proposed, c.url), folder_ / c.expected) << c.proposed;
  }
}

TEST_F(DownloadDestination, ADanglingLinkCountsAsTaken) {
  fs::create_directories(folder_);
  fs::create_symlink(temp_ / "elsewhere" / "report.pdf", folder_ / "report.pdf");
  EXPECT_EQ(download_destination(folder_, "report.pdf", ""), folder_ / "report (1).pdf");
}

TEST_F(DownloadDestination, AllSuffixesTakenGivesThePlainName) {
  fs::create_directories(folder_);
  touch(folder_ / "big.bin");
  for (int n = 1; n <= 9999; ++n) touch(folder_ / ("big (" + std::to_string(n) + ").bin"));
  EXPECT_EQ(download_destination(folder_, "big.bin", ""), folder_ / "big.bin");
  fs::remove(folder_ / "big (9999).bin");
  EXPECT_EQ(download_destination(folder_, "big.bin", ""), folder_ / "big (9999).bin");
}

TEST(DownloadNotification, TitlesAndBodies) {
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
    EXPECT_EQ(download_notification("Lumaro Calendar", c.path, c.success), c.expected)
        << (c.path ? c.path->string() : "(no path)") << " success=" << c.success;
  }
}

}  // namespace
}  // namespace lumaro
