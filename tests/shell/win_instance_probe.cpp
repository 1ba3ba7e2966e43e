// A program on the Windows backend for the single-instance test: `win_instance_probe ID` runs an
// application with that identifier and no window; a second start of it ends with 42 instead of 0.
#include <windows.h>

#include <string>

#include "shell/shell.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  lumaro::shell::ShellContext context;
  context.product_name = "Instance Probe";
  context.version = "1.0.0";
  context.identifier = argv[1];
  context.arguments.assign(argv, argv + argc);
  lumaro::shell::AppBuilder builder;
  builder.second_instance = [](lumaro::shell::App& app, lumaro::InstanceCommand) { app.request_exit(42); };
  auto code = lumaro::shell::run_application(std::move(builder), std::move(context));
  return code ? *code : 3;
}
