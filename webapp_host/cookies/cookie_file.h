// cookies.json: the provider's session cookies copied out of the web view, so that the user stays
// signed in across restarts. This file holds the record and its file format, which cookies are kept
// and how they are converted, and `CookieFile`, the one object per process that saves the file,
// resets it on sign-out and reads the start-up region hint from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/result.h"
#include "shell/web_cookie.h"
#include "webapp_host/provider.h"

namespace lumaro {

// One persisted cookie. The member order is the key order in the file.
struct StoredCookie {
  std::string url;  // "https://" + host + path; filled in on save and load, not used to restore
  std::string name;
  std::string value;
  std::string domain;  // canonical: a leading dot marks a domain cookie, none a host-only cookie
  std::string path;
  bool secure = true;
  bool http_only = false;
  int64_t expiration_date = 0;  // Unix seconds, UTC
  std::string same_site;        // "strict", "lax" or "no_restriction"

  friend bool operator==(const StoredCookie&, const StoredCookie&) = default;
};

// Cookies without an expiry of their own are kept for 180 days from the save.
inline constexpr int64_t kSessionCookieLifetimeSeconds = 15552000;

// The file's bytes: a pretty-printed JSON array ("[]" when empty), no trailing line break.
std::string serialise_cookies(const std::vector<StoredCookie>& cookies);

// Reads the file's text. Every element must be valid; one bad element fails the whole file.
Result<std::vector<StoredCookie>> parse_cookies(std::string_view text);

// True when `host` (leading dots ignored, any case) is one of the provider's four domains or lies
// below one of them.
bool is_provider_domain(const Provider& provider, std::string_view host);

// The form a domain is stored in: trimmed and lower-cased; a bare provider domain gains a leading
// dot, any other domain without a dot stays host-only.
std::string canonical_cookie_domain(const Provider& provider, std::string_view domain);

// True for the two cookie names that mark a signed-in session, in any ASCII case.
bool is_auth_cookie_name(std::string_view name);

// The stored form of a cookie the web view listed, or nothing when it does not belong to the
// provider. `now_unix` dates the expiry of session cookies.
std::optional<StoredCookie> from_webview_cookie(const Provider& provider, const WebViewCookie& cookie,
                                                int64_t now_unix);

// Repairs a loaded cookie before it is put back: canonical domain, a path and url, and a fresh
// 180-day life for a cookie that expired while the application was not running.
StoredCookie normalize_for_restore(const Provider& provider, StoredCookie cookie, int64_t now_unix);

// Identifies a list by name, domain and value of each cookie, independent of their order.
std::string cookie_fingerprint(const std::vector<StoredCookie>& cookies);

// The non-empty list stored at `path`, or nothing when the file is missing, unreadable, malformed
// or empty.
std::optional<std::vector<StoredCookie>> load_stored_cookies(const std::filesystem::path& path);

// The current time in Unix seconds; 0 when the clock reads before 1970.
int64_t system_unix_now();

// The cookie file of this process and the state shared by every thread that saves or resets it.
//
// Threads: saves may run on several worker threads at once, next to the restore and the sign-out.
// A save and the sign-out exclude each other through the session lock, which a save holds from the
// cookie listing to the rename. The listing is answered by the UI thread, so the session lock must
// never be taken on the UI thread: `persist_session_cookies`, `write_empty_cookie_file` and
// `lock_session` are for worker threads only. `cookie_file_path` and
// `stored_region_hint` take no lock.
class CookieFile {
 public:
  using DataDirResolver = std::function<Result<std::filesystem::path>()>;
  using Clock = std::function<int64_t()>;  // Unix seconds

  CookieFile(Provider provider, DataDirResolver app_data_dir, Clock clock = system_unix_now);
  CookieFile(const CookieFile&) = delete;
  CookieFile& operator=(const CookieFile&) = delete;

  const Provider& provider() const { return provider_; }

  // The full path of cookies.json. Error: "app_data_dir: {cause}".
  Result<std::filesystem::path> cookie_file_path() const;

  // Saves the provider's cookies that `webview` holds, unless a restore or sign-out is under way,
  // the list would drop a stored sign-in, or the same list was saved or restored last.
  Status persist_session_cookies(CookieSource& webview);

  // True when the engine reported no change of `webview`'s cookies since a save listed them and
  // left the file holding what it found; a save now would find the same. False where the engine
  // reports no changes, before the first such save, after a save failed, and after a restore or
  // sign-out set the file's contents without a listing. Any thread; takes only the fingerprint lock.
  bool unchanged_since_save(const CookieSource& webview) const;

  // The sign-out reset: replaces the file with "[]" and forgets the last fingerprint, so the next
  // save writes whatever the web view then holds. The caller holds `lock_session()` across its
  // whole sign-out and shows it here. Error: "write cookies.json: {cause}".
  Status write_empty_cookie_file(const std::unique_lock<std::mutex>& session);

  // Removes the temporary files of saves of this file that were cut short: at start those of
  // earlier processes (`KeepTemporaries::of_this_process`), at sign-out every one, as they may hold
  // the session just signed out of; the sign-out holds `lock_session()`, so no save of this
  // process is writing one then. Returns how many were removed. Errors: "app_data_dir: {cause}"
  // or those of `remove_stale_temporaries`.
  Result<size_t> remove_temporaries(KeepTemporaries keep) const;

  // Held by the sign-out across its whole sequence, so that no save lists the cookies before the
  // sign-out and writes them after it. Worker threads only.
  [[nodiscard]] std::unique_lock<std::mutex> lock_session();

  // The provider's China-mainland web host when the file holds a sign-in cookie of that region.
  std::optional<std::string> stored_region_hint() const;

  // A test seam: the fingerprint of what the last save wrote, which the cookie file and session
  // tests (tests/webapp_host/cookies/) read.
  std::string last_saved_fingerprint_for_tests() const;
  // Also forgets the last save's change count: what the file holds was not listed from the engine.
  void set_last_saved_fingerprint(std::string fingerprint);

  // True while a restore applies cookies or a sign-out clears them; saves then do nothing.
  bool cookie_busy() const { return busy_holders_.load() > 0; }

  // Marks the file busy for as long as it lives. The restore and the sign-out may overlap, so each
  // holds its own scope: the end of one leaves the file busy while another still runs.
  class BusyScope {
   public:
    explicit BusyScope(CookieFile& file) : file_(file) { file_.busy_holders_.fetch_add(1); }
    ~BusyScope() { file_.busy_holders_.fetch_sub(1); }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

   private:
    CookieFile& file_;
  };

 private:
  int64_t now() const;
  std::atomic<int> busy_holders_{0};
  // Lock order: session_mutex_, then fingerprint_mutex_. The fingerprint lock is only ever held for
  // a compare or an assignment, with nothing called under it.
  std::mutex session_mutex_;
  mutable std::mutex fingerprint_mutex_;
  std::string last_saved_fingerprint_;
  // The web view's change count read before the listing of the last save that left the file
  // current; nothing when no such save was made since the file was last set otherwise.
  std::optional<uint64_t> checked_changes_;

  Provider provider_;
  DataDirResolver app_data_dir_;
  Clock clock_;
};

}  // namespace lumaro
