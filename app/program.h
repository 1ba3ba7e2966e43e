// The program behind the platform's entry point: `arguments` are the process's arguments as
// UTF-8, the program path first. Returns the process's exit status.
#pragma once

#include <string>
#include <vector>

namespace lumaro {

int run_program(std::vector<std::string> arguments);

}  // namespace lumaro
