// Small file-system helpers with error texts that are safe to show and log: the cause is the
// operating system's own description ("Permission denied", on Windows "Access is denied"), the
// caller adds the operation. A replace's failure is also had as a value that names the failed
// step (ReplaceFailure), for a caller that decides by it. Paths made from UTF-8 texts come from
// utf8_path (base/wide.h).
#pragma once

#include <sys/types.h>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lumaro {

// Files that hold session secrets or the user's settings are readable by the owner only. On
// Windows a mode is not emulated bit by bit; see replace_file_atomically for what an owner-only
// mode gives there.
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateDirMode = 0700;

// Reads a whole file. The error is the bare cause ("No such file or directory").
Result<std::string> read_file(const std::filesystem::path& path);

// Creates a folder and its missing parents; new folders get `mode`. The error is the bare cause.
Status make_directories(const std::filesystem::path& dir, mode_t mode = kPrivateDirMode);

// Creates or truncates `path`, writes all of `bytes`, optionally flushes them to the disk, and
// closes the file. New files get `mode`; an existing file is narrowed to `mode` as well, so a file
// that once was too open is repaired by the next write. On Windows the mode means nothing: the
// file takes its folder's inherited access list, since the one file written this way there (an
// update's installer) must stay readable to the Windows Installer service. The error is the bare
// cause.
enum class Flush { no, yes };
Status write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode, Flush flush);

// Renames `from` over `to`, replacing it atomically. On Windows with POSIX semantics where the
// volume offers them, else MoveFileExW, with a sharing violation tried again for about a second
// (see replace_file_atomically). The error is the bare cause.
Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` to `to` unless something is called `to` already, in one step that never replaces
// it. `name_taken` when `to` exists; any other failure is the error, the bare cause.
enum class RenameOutcome { renamed, name_taken };
Result<RenameOutcome> rename_without_replacing(const std::filesystem::path& from,
                                               const std::filesystem::path& to);

// Flushes the folder's entries to the disk, so that a rename or a new file in it outlasts a crash.
// The error is the bare cause. Nothing to do on Windows, which has no such flush: a rename with
// POSIX semantics reaches the disk when NTFS next writes its log, and the fallback MoveFileExW asks
// for write-through.
Status sync_folder(const std::filesystem::path& dir);

// Replaces `path` whole: writes a temporary file in the same folder (`tmp_name`, or
// `temporary_file_name` of the file's name and this process), flushes it, renames it over `path`
// and flushes the folder, so a reader or a crash never sees a half-written file and a crash after
// the save does not bring the old one back. When the write or the rename fails, the temporary file
// is removed again and `path` stays as it was. Errors: "write tmp: {cause}" or "rename: {cause}".
// A folder that cannot be flushed after the rename is only logged, as
// "[files] save {name}: fsync folder: {cause}": the new file is in place and readable, and writing
// it again would not make the flush succeed.
//
// On Windows:
//  - The rename is SetFileInformationByHandle(FileRenameInfoEx) with POSIX semantics (Windows 10
//    1607 and later, on NTFS): it replaces `path` even while a reader holds it open with
//    FILE_SHARE_DELETE, as every reader of ours does. Where the volume cannot (FAT, most network
//    shares), MoveFileExW(REPLACE_EXISTING | WRITE_THROUGH), which fails while anyone holds `path`
//    open at all.
//  - A program that holds `path` open without sharing its deletion (a virus scanner, a backup, a
//    sync client, the indexer) makes either rename fail with a sharing violation or a denied
//    access; that is tried again for about a second before the save fails.
//  - A mode without group and other bits (kPrivateFileMode) gives the file a protected access list
//    that grants the current user, and no one else, full access, instead of its folder's. Any other
//    mode leaves the folder's inherited list.
Status replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                               mode_t mode = kPrivateFileMode, const std::filesystem::path& tmp_name = {});

// A failed replace as the step that failed and the bare cause, for a caller that names the whole
// replace as one step of its own and words the failure itself.
struct ReplaceFailure {
  enum class Step { write_tmp, rename };
  Step step;
  std::string cause;

  // The text replace_file_atomically fails with: "write tmp: {cause}" or "rename: {cause}".
  std::string text() const;
};

// replace_file_atomically, with the failure as a ReplaceFailure.
std::expected<void, ReplaceFailure> replace_file_atomically_detailed(const std::filesystem::path& path,
                                                                     std::string_view bytes, mode_t mode,
                                                                     const std::filesystem::path& tmp_name);

// The name of the temporary file through which process `pid` saves a file: "{stem}.tmp.{pid}".
// The stem is the file's own name unless its owner chose another one.
std::string temporary_file_name(std::string_view stem, pid_t pid);

// Whether `name` is `temporary_file_name(stem, pid)` for some pid.
bool is_temporary_file_name(std::string_view name, std::string_view stem);

enum class KeepTemporaries { of_this_process, none };

// Removes the regular files in `dir` named `temporary_file_name(stem, pid)` for any pid, which
// saves of processes that were killed part-way left behind; nothing else is touched. With
// `of_this_process` the name of the calling process is kept, since a save of its own may be
// writing it. Returns how many were removed; a missing folder holds none. Every candidate is
// tried; the error names the first failure: "read folder: {cause}" or "remove {name}: {cause}".
Result<size_t> remove_stale_temporaries(const std::filesystem::path& dir, std::string_view stem,
                                        KeepTemporaries keep);

// The C library's description of an errno value (base/wide.h has Windows' own error codes).
std::string errno_text(int error_number);

}  // namespace lumaro
