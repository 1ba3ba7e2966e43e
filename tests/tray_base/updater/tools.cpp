/*
 * Reads and writes whole files, converts Base64 through libsodium and builds ZIP archives in
 * memory through libarchive, all for the updater tests. A file that cannot be opened or bad Base64
 * throws std::runtime_error, so a broken set-up ends the test with a message.
 */
#include "tests/tray_base/updater/tools.h"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace lumaro::testing {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  // For an empty file this sets a failure bit on out, but str() still returns "".
  out << in.rdbuf();
  return out.str();
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string base64(std::string_view bytes) {
  // The encoded length counts a terminating NUL: 3 bytes need 4 characters plus 1, so out starts
  // with 5 and is cut back to 4 below.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string unbase64(std::string_view text) {
  // Four characters give at most three bytes, so text.size() is room enough. With no characters to
  // ignore and no end pointer, a trailing newline makes the decoding fail.
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    throw std::runtime_error("bad base64 in a test");
  }
  out.resize(len);
  return out;
}

std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  // The writer keeps pointers to this buffer and to used, so neither may move before the close.
  // The whole archive has to fit in the 1 MiB.
  std::string out(1 << 20, '\0');
  size_t used = 0;
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
  archive_write_set_format_zip(writer.get());
  if (archive_write_open_memory(writer.get(), out.data(), out.size(), &used) != ARCHIVE_OK) {
    throw std::runtime_error("zip open failed");
  }
  for (const auto& [name, bytes] : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), name.ends_with("/") ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(bytes.size()));
    archive_write_header(writer.get(), entry.get());
    if (!bytes.empty()) archive_write_data(writer.get(), bytes.data(), bytes.size());
  }
  // Closing writes the ZIP's central directory and brings used to its final value, so the resize
  // has to come after it.
  archive_write_close(writer.get());
  out.resize(used);
  return out;
}

}  // namespace lumaro::testing
