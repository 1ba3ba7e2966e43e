// What both platforms share of the install step: recognising a package, its folder, the archive.
#include "tray_base/updater/installer.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "tests/support/temp_dir.h"
#include "tests/tray_base/updater/tools.h"

namespace lumaro {
namespace {

using testing::kDeb;
using testing::kExe;
using testing::kMsi;
using testing::make_zip;
using testing::read_text;
using testing::TempDir;

// Near misses sit beside the matches: seven of the eight leading bytes of an msi, and
// "debian-binary" short of its last letter, must give no kind, so a signature counts in full or
// not at all. "MZ" is enough by itself, while "PK" needs two more bytes, and 01 02 is not an
// accepted pair.
TEST(SniffPackage, RecognisesByFirstBytes) {
  struct Case {
    std::string bytes;
    std::optional<PackageKind> kind;
  } cases[] = {
      {std::string("PK\x03\x04rest", 8), PackageKind::zip},
      {std::string("PK\x05\x06", 4), PackageKind::zip},
      {std::string("PK\x07\x08", 4), PackageKind::zip},
      {std::string("PK\x01\x02", 4), std::nullopt},
      {"PK", std::nullopt},
      {"MZ", PackageKind::nsis},
      {kMsi, PackageKind::msi},
      {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A", 7), std::nullopt},
      {kDeb, PackageKind::deb},
      {"!<arch>\ndebian-binar", std::nullopt},
      {"!<arch>\nsomething-else", std::nullopt},
      {"", std::nullopt},
      {"#!/bin/sh\n", std::nullopt},
      {"\x7f"
       "ELF",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // PrintToString escapes control bytes, so a failing case stays readable in the log.
    EXPECT_EQ(sniff_package(c.bytes), c.kind) << ::testing::PrintToString(c.bytes);
  }
}

TEST(UpdaterFolder, NameAndCreation) {
  EXPECT_EQ(updater_folder_name("Lumaro Calendar", "2.1.0", "aB3xY9"),
            "Lumaro Calendar-2.1.0-updater-aB3xY9");
  // regex_match has to cover the whole string, so a suffix of five or seven characters fails too.
  const std::regex suffix("[A-Za-z0-9]{6}");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto s = random_folder_suffix();
    EXPECT_TRUE(std::regex_match(s, suffix)) << s;
    seen.insert(s);
  }
  // At least 16 of the 20 suffixes must differ. A constant suffix would leave one entry in the
  // set, while a rare repeat does not fail the test.
  EXPECT_GT(seen.size(), 15u);

  TempDir tmp;
  auto folder = create_updater_folder(tmp.path(), "Lumaro Calendar", "2.1.0");
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(folder->parent_path(), tmp.path());
  EXPECT_TRUE(std::regex_match(folder->filename().string(),
                               std::regex("Lumaro Calendar-2\\.1\\.0-updater-[A-Za-z0-9]{6}")))
      << *folder;
  EXPECT_TRUE(std::filesystem::is_directory(*folder));

  // The parent folder is not made on the way: a base that does not exist is an error.
  auto missing = create_updater_folder(tmp / "absent", "P", "1.0.0");
  ASSERT_FALSE(missing.has_value());
  // Only the prefix is compared, because the reason after it is worded by the system.
  EXPECT_TRUE(missing.error().starts_with("create temporary folder: ")) << missing.error();
}

// The order of entries in the archive decides, not the order of the extensions: app.msi comes
// before app.exe and wins although "exe" is listed first. Extensions match whatever their case,
// and the name comes back as stored, with its folder, as in dir/setup.EXE. Absolute names and
// names with ".." are passed over, and the search goes on to good.deb.
TEST(FindInZip, FirstMatchingSafeEntry) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<std::string> extensions;
    const char* name;  // nullptr: not found
  } cases[] = {
      {"msi after a readme",
       {{"README.txt", "r"}, {"app.msi", kMsi}, {"app.exe", kExe}},
       {"exe", "msi"},
       "app.msi"},
      {"exe first",
       {{"dir/", ""}, {"dir/setup.EXE", kExe}, {"app.msi", kMsi}},
       {"exe", "msi"},
       "dir/setup.EXE"},
      {"deb",
       {{"notes.md", "n"}, {"pkg/lumaro_2.1.0_amd64.deb", kDeb}},
       {"deb"},
       "pkg/lumaro_2.1.0_amd64.deb"},
      {"unsafe entries are never chosen",
       {{"../evil.deb", kDeb}, {"/abs/evil.deb", kDeb}, {"a/../../evil.deb", kDeb}, {"good.deb", kDeb}},
       {"deb"},
       "good.deb"},
      {"nothing for this target", {{"app.msi", kMsi}, {"app.exe", kExe}}, {"deb"}, nullptr},
      {"a folder named like a package", {{"x.deb/", ""}}, {"deb"}, nullptr},
      {"empty archive", {}, {"deb"}, nullptr},
  };
  for (const auto& c : cases) {
    auto file = find_in_zip(make_zip(c.entries), c.extensions);
    if (c.name) {
      ASSERT_TRUE(file.has_value()) << c.what << ": " << file.error();
      EXPECT_EQ(file->name, c.name) << c.what;
      // The case holds only the expected name, so the expected bytes are looked up among its own
      // entries.
      for (const auto& [name, bytes] : c.entries) {
        if (name == c.name) {
          EXPECT_EQ(file->bytes, bytes) << c.what;
        }
      }
    } else {
      // A failed ASSERT ends the whole test here, since error() may be read only when there is no
      // value.
      ASSERT_FALSE(file.has_value()) << c.what;
      EXPECT_EQ(file.error(), "binary for the current target not found in the archive") << c.what;
    }
  }
}

}  // namespace
}  // namespace lumaro
