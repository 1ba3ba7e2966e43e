// A program on the Windows backend for the tests that start one from outside.
//   win_instance_probe ID               runs an application with that identifier and no window; a
//                                       second start of it ends with 42 instead of 0.
//   win_instance_probe ID --save FILE   also refuses its first exit request as the program does and
//                                       hands it to an "exit-persist" worker, which waits for an
//                                       answer from the UI thread (as a cookie listing does),
//                                       writes "saved" to FILE and asks for the exit again.
//   win_instance_probe ID --refuse      refuses every exit request.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "shell/shell.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argc >= 3 ? argv[2] : "";
  const std::string save_to = argc >= 4 ? argv[3] : "";
  lumaro::shell::ShellContext context;
  context.product_name = "Instance Probe";
  context.version = "1.0.0";
  context.identifier = argv[1];
  context.arguments.assign(argv, argv + argc);
  lumaro::shell::AppBuilder builder;
  builder.second_instance = [](lumaro::shell::App& app, lumaro::InstanceCommand) { app.request_exit(42); };
  auto started = std::make_shared<std::atomic<bool>>(false);
  builder.exit_requested = [mode, save_to, started](lumaro::shell::App& app,
                                                    lumaro::shell::ExitRequest& request) {
    if (mode == "--refuse") {
      request.prevent_exit = true;
      return;
    }
    if (mode != "--save" || started->exchange(true)) return;
    request.prevent_exit = true;
    (void)app.proxy()->spawn("exit-persist", [proxy = app.proxy(), save_to] {
      auto answered = std::make_shared<std::promise<void>>();
      auto answer = answered->get_future();
      if (!proxy->post([answered](lumaro::shell::App&) { answered->set_value(); })) return;
      if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return;
      // A save that takes a while.
      if (!proxy->wait_for(std::chrono::milliseconds(300))) return;
      std::ofstream(save_to, std::ios::binary) << "saved";
      (void)proxy->post([](lumaro::shell::App& app) { app.request_exit(0); });
    });
  };
  auto code = lumaro::shell::run_application(std::move(builder), std::move(context));
  return code ? *code : 3;
}
