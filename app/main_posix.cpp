// The entry point on Linux: the arguments are bytes already, which the program takes as UTF-8.
#include <string>
#include <vector>

#include "app/program.h"

int main(int argc, char** argv) { return lumaro::run_program(std::vector<std::string>(argv, argv + argc)); }
