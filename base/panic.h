// The end of the program when it cannot go on: one line on standard error and exit status 101.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/log.h"

namespace lumaro {

[[noreturn]] inline void panic(std::string_view message) {
  log_line(message);
  std::fflush(nullptr);
  std::_Exit(101);
}

}  // namespace lumaro
