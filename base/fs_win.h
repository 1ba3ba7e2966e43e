// The Windows pieces of the file helpers that their tests reach into: the rename that puts a saved
// file in place, with each of its system calls replaceable, and the owner-only access list.
// Windows only.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace lumaro::win {

// The system calls of a replacing rename. Each answers ERROR_SUCCESS or its error code.
struct RenameSteps {
  // Renames the open file `file` (opened with DELETE access) to `to`, replacing it with POSIX
  // semantics: the name moves over at once even while others hold the old file open with
  // FILE_SHARE_DELETE; they keep reading the old bytes.
  std::function<DWORD(HANDLE file, const std::filesystem::path& to)> posix_rename;
  // MoveFileExW(REPLACE_EXISTING | WRITE_THROUGH), for volumes without POSIX renames.
  std::function<DWORD(const std::filesystem::path& from, const std::filesystem::path& to)> move;
  // Waits between two attempts.
  std::function<void(std::chrono::milliseconds)> pause;
};

// The real calls.
RenameSteps system_rename_steps();

// How often a rename meets a sharing violation or a denied access before it gives up, and the
// wait between two attempts: about a second in all, long enough for a virus scanner, an indexer
// or a backup that opened the file to let go of it.
inline constexpr int kRenameAttempts = 10;
inline constexpr std::chrono::milliseconds kRenamePause{100};

// Renames `file`, which is open and called `from`, over `to`. The POSIX rename first; where the
// volume does not offer it (FAT, many network shares, older Windows and wine answer
// ERROR_INVALID_PARAMETER, ERROR_NOT_SUPPORTED or ERROR_INVALID_FUNCTION) MoveFileExW for this
// and every later attempt. A sharing violation, or a denied access to a target that is not a
// folder, is tried again up to kRenameAttempts times. The error is the bare cause of the last
// attempt.
Status replace_by_rename(HANDLE file, const std::filesystem::path& from, const std::filesystem::path& to,
                         const RenameSteps& steps);

// A security descriptor whose protected access list grants the user of this process, and no one
// else, full access: a file created with it inherits nothing from its folder.
class OwnerOnlySecurity {
 public:
  // Error: "owner-only access list: {cause}".
  static Result<OwnerOnlySecurity> for_current_user();

  // For CreateFileW; valid while this object lives.
  SECURITY_ATTRIBUTES attributes() const;
  // Narrows an open file (opened with WRITE_DAC) to this list, for one that existed before its
  // open. The error is the bare cause.
  Status apply(HANDLE file) const;

 private:
  OwnerOnlySecurity() = default;
  // On the heap, so that the descriptor's pointer to the list survives a move.
  std::unique_ptr<std::byte[]> acl_;
  std::unique_ptr<SECURITY_DESCRIPTOR> descriptor_;
};

}  // namespace lumaro::win
