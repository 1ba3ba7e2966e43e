/*
 * The platform-neutral side of replacing a file: wording a failure, and building and recognising
 * temporary file names.
 */
#include "base/fs.h"

#include <algorithm>

namespace lumaro {

std::string ReplaceFailure::text() const {
  return fail(step == Step::write_tmp ? "write tmp" : "rename", cause).error();
}

Status replace_file_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                               const std::filesystem::path& tmp_name) {
  if (auto replaced = replace_file_atomically_detailed(path, bytes, mode, tmp_name); !replaced)
    return fail(replaced.error().text());
  return ok();
}

std::string temporary_file_name(std::string_view stem, pid_t pid) {
  return std::string(stem) + ".tmp." + std::to_string(pid);
}

bool is_temporary_file_name(std::string_view name, std::string_view stem) {
  // The first test also guards substr, which throws when the stem is longer than the name.
  if (!name.starts_with(stem) || !name.substr(stem.size()).starts_with(".tmp.")) return false;
  // The pid part exactly as std::to_string writes a pid: digits, no leading zero.
  const std::string_view pid = name.substr(stem.size() + 5);
  // Ten digits fit the largest 32-bit id, 4294967295. For the stem "a", "a.tmp.42" passes,
  // "a.tmp.042" and "a.tmp." do not.
  if (pid.empty() || pid.size() > 10 || pid.front() == '0') return false;
  return std::ranges::all_of(pid, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace lumaro
