#include "tray_base/updater/installer.h"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <memory>

#include "base/text.h"
#include "base/url.h"

namespace lumaro {

namespace {

constexpr std::string_view kNotFoundInArchive = "binary for the current target not found in the archive";

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

// An entry that would land outside the folder it is unpacked into.
bool is_unsafe_entry_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\') return true;
  if (path.size() >= 2 && path[1] == ':') return true;  // a Windows drive
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string_view entry_file_name(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string entry_extension(std::string_view path) {
  std::string_view name = entry_file_name(path);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return ascii_lower(name.substr(dot + 1));
}

std::optional<PackageKind> sniff_package(std::string_view bytes) {
  if (bytes.size() >= 4 && bytes.starts_with("PK")) {
    std::string_view tail = bytes.substr(2, 2);
    if (tail == std::string_view("\x03\x04", 2) || tail == std::string_view("\x05\x06", 2) ||
        tail == std::string_view("\x07\x08", 2)) {
      return PackageKind::zip;
    }
  }
  if (bytes.starts_with("MZ")) return PackageKind::nsis;
  if (bytes.starts_with(std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8))) return PackageKind::msi;
  if (bytes.starts_with("!<arch>\ndebian-binary")) return PackageKind::deb;
  return std::nullopt;
}

std::string random_folder_suffix() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  if (sodium_init() < 0) return "000000";  // cannot happen once the signature was checked
  std::string suffix;
  for (int i = 0; i < 6; ++i) suffix.push_back(kAlphabet[randombytes_uniform(kAlphabet.size())]);
  return suffix;
}

std::string updater_folder_name(std::string_view product_name, std::string_view version,
                                std::string_view suffix) {
  return std::string(product_name) + "-" + std::string(version) + "-updater-" + std::string(suffix);
}

Result<ArchiveFile> find_in_zip(std::string_view zip, const std::vector<std::string>& extensions) {
  ArchivePtr reader(archive_read_new());
  if (!reader) return fail("read archive", "out of memory");
  archive_read_support_format_zip(reader.get());
  if (archive_read_open_memory(reader.get(), zip.data(), zip.size()) != ARCHIVE_OK) {
    return fail("read archive",
                archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "unreadable");
  }
  archive_entry* entry = nullptr;
  while (true) {
    int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) {
      const char* text = archive_error_string(reader.get());
      return fail("read archive", text ? text : "damaged entry");
    }
    const char* name = archive_entry_pathname_utf8(entry);
    if (name == nullptr) name = archive_entry_pathname(entry);
    if (name == nullptr || archive_entry_filetype(entry) != AE_IFREG || is_unsafe_entry_path(name)) continue;
    std::string ext = entry_extension(name);
    bool wanted = false;
    for (const auto& e : extensions) wanted = wanted || ext == ascii_lower(e);
    if (!wanted) continue;

    ArchiveFile file{name, {}};
    char buffer[65536];
    while (true) {
      la_ssize_t n = archive_read_data(reader.get(), buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) {
        const char* text = archive_error_string(reader.get());
        return fail("read archive", text ? text : "damaged entry");
      }
      file.bytes.append(buffer, static_cast<size_t>(n));
    }
    return file;
  }
  return fail(std::string(kNotFoundInArchive));
}

}  // namespace lumaro
