// Where a download from the page is saved, and what the user is told when it ends: the choices as
// plain functions, and `Downloads`, the host's part that answers the web view with them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/sequence_checker.h"
#include "shell/shell.h"

namespace lumaro {

inline constexpr std::string_view kDefaultDownloadName = "download";

// The path a download is written to: inside `downloads_folder` (created here if missing), named
// after the final component of `proposed_path`, else the last segment of the URL's path as written,
// else "download". A name that could leave the folder or hides control characters is replaced by
// "download". An existing name gets " (1)" ... " (9999)" before its extension.
// The chosen name is reserved in the same step as it is chosen (reserve_file_name), so that two
// downloads at once never share a file and no download ever replaces a file that was there.
// Errors: "reserve download: {cause}", among them "reserve download: every name for {name} is
// taken".
Result<std::filesystem::path> download_destination(const std::filesystem::path& downloads_folder,
                                                   std::string_view proposed_path, std::string_view url);

// A name Windows can create as one plain file: the characters it refuses (< > : " | ? *) become
// "_", trailing dots and spaces go (Windows would drop them and open another name), a device name
// ("CON", "nul.txt", "COM1") gets a "_" in front, and what is left empty becomes "download".
std::string windows_file_name(std::string_view name);

// The platform's part of the choice (one file per platform): the name as this file system takes
// it (`windows_file_name` on Windows, unchanged elsewhere), and the reservation, true when this
// call reserved `path`, false when an entry of that name exists (a link or a folder included) or
// another download holds it. On Linux it creates the file empty (exclusively, never through a
// link), which the engine then writes over. On Windows, whose engine takes only a destination that
// does not exist yet, the name is held in the process until release_file_name, which the end of
// the download calls, however it ended.
std::string system_file_name(std::string name);
Result<bool> reserve_file_name(const std::filesystem::path& path);
void release_file_name(const std::filesystem::path& path);

struct DownloadNotice {
  std::string title;
  std::string body;
  friend bool operator==(const DownloadNotice&, const DownloadNotice&) = default;
};

// The desktop notification for a finished download. The file is named by the final component of
// `final_path`, or "file" when there is none or it is not valid UTF-8.
DownloadNotice download_notification(std::string_view display_name,
                                     const std::optional<std::filesystem::path>& final_path, bool success);

// The main web view's downloads: each goes to a name of its own in the user's Downloads folder,
// and its end is told in a desktop notification. UI thread only, asserted in checked builds.
class Downloads {
 public:
  Downloads(shell::App& app, std::string display_name) : app_(app), display_name_(std::move(display_name)) {}

  // The path reserved for the download; empty, which cancels it, when no name could be reserved.
  std::string on_download_requested(const shell::DownloadRequest& request);
  void on_download_finished(const shell::DownloadFinished& finished);

 private:
  shell::App& app_;
  std::string display_name_;
  LUMARO_SEQUENCE_CHECKER(ui_sequence_);
};

}  // namespace lumaro
