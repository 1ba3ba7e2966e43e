// The entry point on Windows: a GUI-subsystem program, whose arguments come from the UTF-16 command
// line, split as the C runtime splits it, and handed on as UTF-8.
#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "app/program.h"
#include "base/wide.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int count = 0;
  LPWSTR* split = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  if (split != nullptr) {
    for (int i = 0; i < count; ++i) arguments.push_back(lumaro::narrow(split[i]));
    LocalFree(split);
  }
  return lumaro::run_program(std::move(arguments));
}
