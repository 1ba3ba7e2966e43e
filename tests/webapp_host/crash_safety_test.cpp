// The two files that matter, cookies.json (the session) and settings.json, against a process that
// is killed while it saves them and against a full disk. The saves run in a child process, through
// the same code the application uses, and are cut short with SIGKILL at random moments; after each
// kill the files must be whole, each the old or the new version byte for byte, and the next start
// (which removes what a killed save left behind) must find no temporary file and still be signed in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "tests/support/temp_dir.h"
#include "tests/webapp_host/test_provider.h"
#include "tray_base/settings.h"
#include "webapp_host/cookies/cookie_file.h"

namespace lumaro {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kNow = 1'800'000'000;

class ListSource : public CookieSource {
 public:
  Result<std::vector<WebViewCookie>> list_cookies() override { return cookies; }
  std::vector<WebViewCookie> cookies;
};

// A signed-in cookie store, large enough that one save takes a while to write.
std::vector<WebViewCookie> signed_in(const std::string& version) {
  std::vector<WebViewCookie> cookies;
  WebViewCookie token;
  token.name = "X-TANDOR-WEBAUTH-TOKEN";
  token.value = "token-" + version;
  token.domain = ".tandorid.com";
  token.path = "/";
  token.expiry = WebViewCookie::Expiry::at;
  token.expires_unix = kNow + 86'400;
  token.secure = true;
  token.http_only = true;
  cookies.push_back(token);
  for (int i = 0; i < 60; ++i) {
    WebViewCookie pref = token;
    pref.name = "pref" + std::to_string(i);
    pref.value = version + std::string(2000, static_cast<char>('a' + i % 26));
    pref.domain = ".tandor.com";
    pref.http_only = false;
    cookies.push_back(pref);
  }
  return cookies;
}

PersistedSettings settings_version(double opacity, const std::string& version) {
  PersistedSettings settings;
  settings.opacity = opacity;
  settings.extra.emplace("note", Json(version + std::string(50'000, 'n')));
  return settings;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

TEST(CrashSafety, SavesKilledAtRandomMomentsLeaveWholeFilesAndTheNextStartSignedIn) {
  constexpr int kRounds = 300;
  testing::TempDir dir;
  const fs::path data = dir / "data";
  ASSERT_TRUE(make_directories(data));
  const fs::path cookies_path = data / "cookies.json";
  const fs::path settings_path = data / "settings.json";

  // The two versions, as the save code writes them.
  const PersistedSettings settings[] = {settings_version(0.5, "old"), settings_version(0.9, "new")};
  ListSource sources[2];
  sources[0].cookies = signed_in("old");
  sources[1].cookies = signed_in("new");
  std::set<std::string> cookie_texts, settings_texts;
  for (int v : {1, 0}) {
    CookieFile file(
        testing::test_provider(), [&] { return data; }, [] { return kNow; });
    ASSERT_TRUE(file.persist_session_cookies(sources[v]));
    ASSERT_TRUE(save_settings(settings_path, settings[v]));
    cookie_texts.insert(read_text(cookies_path));
    settings_texts.insert(read_text(settings_path));
  }
  ASSERT_EQ(cookie_texts.size(), 2u);
  ASSERT_EQ(settings_texts.size(), 2u);

  std::mt19937 random(20261214);
  std::uniform_int_distribution<int> delay_us(0, 20'000);
  int cut_mid_save = 0;
  for (int round = 0; round < kRounds; ++round) {
    // The child says when its saving has begun, so that the kill lands among saves however slowly
    // the process starts (a sanitizer build forks slowly).
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Saves the two versions in turn for as long as it is let live.
      ::close(ready[0]);
      CookieFile file(
          testing::test_provider(), [&] { return data; }, [] { return kNow; });
      for (int v = round % 2, saves = 0;; v ^= 1, ++saves) {
        (void)file.persist_session_cookies(sources[v]);
        (void)save_settings(settings_path, settings[v]);
        if (saves == 0) {
          (void)!::write(ready[1], "s", 1);
          ::close(ready[1]);
        }
      }
    }
    ::close(ready[1]);
    char started = 0;
    ASSERT_EQ(::read(ready[0], &started, 1), 1) << "round " << round;
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round;

    // Whole files, one version or the other, never a mix and never empty.
    ASSERT_TRUE(cookie_texts.contains(read_text(cookies_path))) << "round " << round;
    ASSERT_TRUE(settings_texts.contains(read_text(settings_path))) << "round " << round;
    if (names_in(data).size() > 2) ++cut_mid_save;

    // The next start: what the killed save left behind goes, and the session is still there.
    CookieFile next(
        testing::test_provider(), [&] { return data; }, [] { return kNow; });
    auto removed = next.remove_temporaries(KeepTemporaries::of_this_process);
    ASSERT_TRUE(removed) << removed.error();
    ASSERT_TRUE(remove_stale_temporaries(data, "settings.json", KeepTemporaries::of_this_process));
    ASSERT_EQ(names_in(data), (std::set<std::string>{"cookies.json", "settings.json"})) << "round " << round;
    auto stored = load_stored_cookies(cookies_path);
    ASSERT_TRUE(stored.has_value()) << "round " << round;
    ASSERT_TRUE(std::ranges::any_of(*stored,
                                    [](const StoredCookie& c) { return c.name == "X-TANDOR-WEBAUTH-TOKEN"; }))
        << "round " << round;
    auto loaded = load_settings(settings_path, std::map<std::string, Json>{});
    ASSERT_TRUE(loaded) << loaded.error();
  }
  std::cout << "[crash safety] " << kRounds << " rounds survived, " << cut_mid_save
            << " of them killed with a save half written\n";
  RecordProperty("rounds", kRounds);
  RecordProperty("killed_mid_save", cut_mid_save);
  // How many kills fell inside a save's write depends on the build: in a normal build about a third
  // do; a sanitizer build spends most of each round preparing the save, so the figure is printed,
  // not asserted.
}

// Saves onto a 256 KiB file system that is full, in a mount namespace of this process's own, and
// ends with 0 when both saves failed, both files kept their old bytes and nothing else was left.
[[noreturn]] void save_on_a_full_disk(const fs::path& data) {
  const bool mounted = ::unshare(CLONE_NEWNS) == 0 &&
                       ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                       ::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=256k") == 0;
  if (!mounted) {
    std::cerr << "mount: " << errno_text(errno) << "\n";
    ::_exit(2);
  }
  ListSource small, large;
  small.cookies = signed_in("old");
  small.cookies.resize(1);
  large.cookies = signed_in("new");
  CookieFile file(
      testing::test_provider(), [&] { return data; }, [] { return kNow; });
  const fs::path settings_path = data / "settings.json";
  if (!file.persist_session_cookies(small) || !save_settings(settings_path, settings_version(0.5, "x"))) {
    ::_exit(3);
  }
  const std::string cookies_before = read_text(data / "cookies.json");
  const std::string settings_before = read_text(settings_path);
  // Fills what is left of the disk.
  (void)write_file(data / "filler", std::string(512 * 1024, 'f'), 0600, Flush::no);

  auto cookies_saved = file.persist_session_cookies(large);
  auto settings_saved = save_settings(settings_path, settings_version(0.9, std::string(300'000, 'y')));
  std::cerr << "cookies: " << (cookies_saved ? std::string("saved") : cookies_saved.error()) << "\n"
            << "settings: " << (settings_saved ? std::string("saved") : settings_saved.error()) << "\n";
  const bool kept =
      read_text(data / "cookies.json") == cookies_before && read_text(settings_path) == settings_before;
  const std::set<std::string> expected{"cookies.json", "settings.json", "filler"};
  const bool clean = names_in(data) == expected;
  ::_exit(!cookies_saved && !settings_saved && kept && clean ? 0 : 1);
}

// On a full disk a save fails; the file it would have replaced stays as it was and no partial
// temporary file is left holding the space. Needs root for a tiny file system of its own.
TEST(CrashSafety, AFullDiskNeverReplacesAGoodFileWithATruncatedOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  testing::TempDir dir;
  const fs::path data = dir / "data";
  ASSERT_TRUE(make_directories(data));
  EXPECT_EXIT(save_on_a_full_disk(data), ::testing::ExitedWithCode(0), "cookies: .*No space left on device");
}

}  // namespace
}  // namespace lumaro
