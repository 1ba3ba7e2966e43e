// The name a download is saved under, from the file name the web engine suggests and the address
// it came from: input "proposed-path NUL url". Each input starts from an empty Downloads folder in
// the scratch folder, and asks twice, so that the second answer must avoid the first.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz/fuzz_support.h"
#include "webapp_host/downloads.h"

namespace fs = std::filesystem;

namespace lumaro {
namespace {

void check_inside(const fs::path& folder, const fs::path& destination) {
  fuzz::require(destination.parent_path() == folder, "a download is saved directly in the Downloads folder");
  const std::string name = destination.filename().string();
  fuzz::require(!name.empty() && name != "." && name != "..", "a download's name is a real file name");
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    fuzz::require(c != '/' && c != '\\' && byte >= 0x20 && byte != 0x7F,
                  "a download's name has no separators or control characters");
  }
  std::error_code error;
  fuzz::require(fs::symlink_status(destination, error).type() == fs::file_type::regular,
                "the chosen name is reserved as a plain file");
}

}  // namespace
}  // namespace lumaro

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumaro;
  const auto parts = fuzz::split_parts(fuzz::as_text(data, size), 2);
  const fs::path folder = fuzz::scratch_dir() / "Downloads";
  std::error_code ignored;
  fs::remove_all(folder, ignored);

  // Errors are the file system's (a name longer than it allows, say), not findings.
  auto first = download_destination(folder, parts[0], parts[1]);
  if (!first) return 0;
  check_inside(folder, *first);
  auto second = download_destination(folder, parts[0], parts[1]);
  if (second) {
    check_inside(folder, *second);
    fuzz::require(*second != *first, "a second download of the same name gets another name");
  }

  const DownloadNotice notice = download_notification(parts[0], *first, true);
  fuzz::require(notice.body.ends_with(" saved to Downloads"), "the notice says where the file went");
  return 0;
}
