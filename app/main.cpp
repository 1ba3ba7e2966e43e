// Entry point. The window, tray and web view arrive with the desktop shell; until then the
// program only reports what it is.
#include <cstdio>

#include "app/config.h"

int main() {
  const auto& config = lumaro::app_config();
  std::fprintf(stderr, "%s %s\n", config.display_name.c_str(), config.version.c_str());
  return 0;
}
