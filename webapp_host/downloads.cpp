#include "webapp_host/downloads.h"

#include <string>
#include <system_error>

#include "base/fs.h"
#include "base/text.h"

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

std::string choose_file_name(std::string_view proposed_path, std::string_view url) {
  std::string name = std::filesystem::path(proposed_path).filename().string();
  if (name.empty()) name = last_url_segment(url);
  if (!is_safe_file_name(name)) name = kDefaultDownloadName;
  return name;
}

bool entry_exists(const std::filesystem::path& path) {
  std::error_code error;
  // A dangling symbolic link is an entry too: writing through it would land somewhere else.
  const auto status = std::filesystem::symlink_status(path, error);
  return !error && status.type() != std::filesystem::file_type::not_found;
}

}  // namespace

std::filesystem::path download_destination(const std::filesystem::path& downloads_folder,
                                           std::string_view proposed_path, std::string_view url) {
  // The Downloads folder is the user's ordinary folder, not application data: usual permissions.
  (void)make_directories(downloads_folder, 0755);
  const std::filesystem::path name = choose_file_name(proposed_path, url);
  const std::filesystem::path candidate = downloads_folder / name;
  if (!entry_exists(candidate)) return candidate;

  std::string stem = name.stem().string();
  std::string extension = name.extension().string();  // with its dot
  if (stem.empty() || !is_valid_utf8(stem)) stem = kDefaultDownloadName;
  if (!is_valid_utf8(extension)) extension.clear();
  for (int n = 1; n <= 9999; ++n) {
    std::filesystem::path next = downloads_folder / (stem + " (" + std::to_string(n) + ")" + extension);
    if (!entry_exists(next)) return next;
  }
  return candidate;
}

DownloadNotice download_notification(std::string_view display_name,
                                     const std::optional<std::filesystem::path>& final_path, bool success) {
  std::string file = "file";
  if (final_path) {
    std::string name = final_path->filename().string();
    if (!name.empty() && is_valid_utf8(name)) file = std::move(name);
  }
  if (success) {
    return {std::string(display_name) + " download complete", file + " saved to Downloads"};
  }
  return {std::string(display_name) + " download failed", "Could not download " + file};
}

}  // namespace lumaro
