// What posix_spawn needs that C++ containers do not give: a null-ended argument vector, and file
// actions that are destroyed on every path out of a scope. POSIX only.
#pragma once

#include <spawn.h>

#include <string>
#include <vector>

namespace lumaro {

// Pointers to the texts, ended by a null pointer; valid while `texts` lives unchanged.
inline std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& text : texts) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

struct SpawnFileActions {
  posix_spawn_file_actions_t actions;
  SpawnFileActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
};

}  // namespace lumaro
