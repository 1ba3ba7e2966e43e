#include "webapp_host/downloads.h"

#include <array>
#include <string>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "base/wide.h"

namespace lumaro {

namespace {

// The name is joined to the Downloads folder as it is, so it must be one plain component.
bool is_safe_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

// The last segment of the URL's path, as written. Only the text before any query or fragment
// counts; a URL without an authority ("data:", "blob:") has no path segments.
std::string_view last_url_segment(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const size_t colon = url.find(':');
  if (colon != std::string_view::npos && url.substr(0, colon).find('/') == std::string_view::npos) {
    url.remove_prefix(colon + 1);
    if (!url.starts_with("//")) return {};
    url.remove_prefix(2);
    const size_t path_start = url.find('/');
    if (path_start == std::string_view::npos) return {};
    url.remove_prefix(path_start);
  }
  const size_t slash = url.rfind('/');
  return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

// Long enough for any real name, and short enough that " (9999)" still fits the file system's
// 255-byte limit on one name.
constexpr size_t kMaxNameBytes = 240;
constexpr size_t kMaxExtensionBytes = 16;

// Cuts `text` to at most `limit` bytes without splitting a UTF-8 character.
std::string_view cut_at_character(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// A name too long for the file system keeps its start and its (short) extension.
std::string shorten(std::string name) {
  if (name.size() <= kMaxNameBytes) return name;
  std::string extension = path_utf8(utf8_path(name).extension());
  if (extension.size() > kMaxExtensionBytes) extension.clear();
  const std::string stem = extension.empty() ? name : name.substr(0, name.size() - extension.size());
  return std::string(cut_at_character(stem, kMaxNameBytes - extension.size())) + extension;
}

std::string choose_file_name(std::string_view proposed_path, std::string_view url) {
  std::string name = path_utf8(utf8_path(proposed_path).filename());
  if (name.empty()) name = last_url_segment(url);
  if (!is_safe_file_name(name)) name = kDefaultDownloadName;
  return shorten(system_file_name(std::move(name)));
}

bool is_reserved_device_name(std::string_view stem) {
  static constexpr std::array<std::string_view, 4> kDevices = {"con", "prn", "aux", "nul"};
  const std::string lower = ascii_lower(stem);
  for (auto device : kDevices) {
    if (lower == device) return true;
  }
  // COM1 to COM9 and LPT1 to LPT9.
  return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '1' &&
         lower[3] <= '9';
}

}  // namespace

std::string windows_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 1);
  for (char c : name) {
    // A colon would name a stream of another file, the rest are refused outright.
    constexpr std::string_view kRefused = "<>:\"|?*";
    out.push_back(kRefused.find(c) == std::string_view::npos ? c : '_');
  }
  // Windows drops trailing dots and spaces when it opens a name, so "a." would be "a".
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  if (out.empty()) return std::string(kDefaultDownloadName);
  // "NUL", "con.txt" and the like name devices, whatever their extension.
  if (is_reserved_device_name(std::string_view(out).substr(0, out.find('.')))) out.insert(0, "_");
  return out;
}

Result<std::filesystem::path> download_destination(const std::filesystem::path& downloads_folder,
                                                   std::string_view proposed_path, std::string_view url) {
  // The Downloads folder is the user's ordinary folder, not application data: usual permissions.
  // A folder that cannot be made shows in the first create below.
  (void)make_directories(downloads_folder, 0755);
  const std::string name = choose_file_name(proposed_path, url);
  const std::filesystem::path candidate = downloads_folder / utf8_path(name);
  if (LUMARO_TRY_WITH(reserve_file_name(candidate), "reserve download")) return candidate;

  std::string stem = path_utf8(utf8_path(name).stem());
  std::string extension = path_utf8(utf8_path(name).extension());  // with its dot
  if (stem.empty() || !is_valid_utf8(stem)) stem = kDefaultDownloadName;
  if (!is_valid_utf8(extension)) extension.clear();
  for (int n = 1; n <= 9999; ++n) {
    std::filesystem::path next =
        downloads_folder / utf8_path(stem + " (" + std::to_string(n) + ")" + extension);
    if (LUMARO_TRY_WITH(reserve_file_name(next), "reserve download")) return next;
  }
  return fail("reserve download", "every name for " + name + " is taken");
}

DownloadNotice download_notification(std::string_view display_name,
                                     const std::optional<std::filesystem::path>& final_path, bool success) {
  std::string file = "file";
  if (final_path) {
    std::string name = path_utf8(final_path->filename());
    if (!name.empty() && is_valid_utf8(name)) file = std::move(name);
  }
  if (success) {
    return {std::string(display_name) + " download complete", file + " saved to Downloads"};
  }
  return {std::string(display_name) + " download failed", "Could not download " + file};
}

std::string Downloads::on_download_requested(const shell::DownloadRequest& request) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  auto destination = download_destination(app_.downloads_dir(), request.proposed_destination, request.url);
  if (!destination) {
    // The download is cancelled; its failure notification follows.
    log_line("[lumaro] " + destination.error());
    return {};
  }
  return path_utf8(*destination);
}

void Downloads::on_download_finished(const shell::DownloadFinished& finished) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  std::optional<std::filesystem::path> path;
  if (finished.path) path = utf8_path(*finished.path);
  if (path) release_file_name(*path);
  DownloadNotice notice = download_notification(display_name_, path, finished.success);
  (void)app_.notify(notice.title, notice.body);
}

}  // namespace lumaro
