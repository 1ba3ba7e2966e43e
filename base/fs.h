// Small file-system helpers with error texts that are safe to show and log: the cause is the
// operating system's own description ("Permission denied"), the caller adds the operation.
#pragma once

#include <sys/types.h>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lumaro {

// Files that hold session secrets or the user's settings are readable by the owner only.
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateDirMode = 0700;

// Reads a whole file. The error is the bare cause ("No such file or directory").
Result<std::string> read_file(const std::filesystem::path& path);

// Creates a folder and its missing parents; new folders get `mode`. The error is the bare cause.
Status make_directories(const std::filesystem::path& dir, mode_t mode = kPrivateDirMode);

// Creates or truncates `path`, writes all of `bytes`, optionally flushes them to the disk, and
// closes the file. New files get `mode`; an existing file is narrowed to `mode` as well, so a file
// that once was too open is repaired by the next write. The error is the bare cause.
enum class Flush { no, yes };
Status write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode, Flush flush);

// Renames `from` over `to`, replacing it atomically. The error is the bare cause.
Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Replaces `path` whole: writes a temporary file in the same folder (`tmp_name`, or the name
// followed by ".tmp.<pid>"), flushes it and renames it over `path`, so a reader or a crash never
// sees a half-written file. Errors: "write tmp: {cause}" or "rename: {cause}".
Status replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                               mode_t mode = kPrivateFileMode, const std::filesystem::path& tmp_name = {});

// The operating system's description of an errno value.
std::string errno_text(int error_number);

}  // namespace lumaro
