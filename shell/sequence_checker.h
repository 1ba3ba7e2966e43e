// Thread contracts that check themselves: an object whose methods may run only on the UI thread
// holds a checker, bound to the thread that made the object, and asserts it at the entry of each
// such method. A call from any other thread ends the program at once, with
// "<function>: called off the UI thread" on standard error and an abort, so that a debugger or a
// sanitizer run stops exactly there instead of racing on toolkit state.
//
//   class Tray {
//     Status set_menu(TrayMenu menu) {
//       LUMARO_ASSERT_ON_UI(ui_sequence_);
//       ...
//     }
//     LUMARO_SEQUENCE_CHECKER(ui_sequence_);
//   };
//
// An object made before it knows its thread (the loop's proxy, made with the application and
// handed its loop later) binds its checker there instead: LUMARO_BIND_TO_UI(ui_sequence_).
//
// The switch is the definition LUMARO_SEQUENCE_CHECKS (1 on, 0 off), which the build sets for
// every target alike: the CMake cache variable LUMARO_SEQUENCE_CHECKS is AUTO (on in Debug builds,
// which the sanitizer suites are, off otherwise), ON or OFF. Off, both macros are compiled away and
// the member does not exist, so release builds carry neither size nor time for it. Built without
// the definition, the checks follow NDEBUG as assert() does.
//
// SequenceChecker itself is compiled in every build, so that its own test runs everywhere; only the
// macros depend on the switch.
#pragma once

#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>

#include "base/log.h"

#if !defined(LUMARO_SEQUENCE_CHECKS)
#if defined(NDEBUG)
#define LUMARO_SEQUENCE_CHECKS 0
#else
#define LUMARO_SEQUENCE_CHECKS 1
#endif
#endif

namespace lumaro::shell {

class SequenceChecker {
 public:
  // Bound to the calling thread: objects of the UI thread are made on it.
  SequenceChecker() : bound_(std::this_thread::get_id()) {}

  // Binds the checker to the calling thread from now on. Call it before another thread can reach
  // the object: the binding itself is not synchronised.
  void bind_to_current_thread() { bound_ = std::this_thread::get_id(); }

  bool called_on_valid_sequence() const { return std::this_thread::get_id() == bound_; }

  // Ends the program when called on any thread but the bound one; `where` names the caller.
  void check(std::source_location where = std::source_location::current()) const {
    if (called_on_valid_sequence()) [[likely]]
      return;
    log_line(std::string(function_name(where.function_name())) + ": called off the UI thread");
    std::abort();
  }

  // The qualified name of a function out of the compiler's full signature
  // ("lumaro::Status lumaro::shell::gtk::GtkTray::set_menu(lumaro::shell::TrayMenu)" becomes
  // "lumaro::shell::gtk::GtkTray::set_menu"), so that the message reads like the code.
  static std::string_view function_name(std::string_view signature) {
    std::string_view name = signature.substr(0, signature.find('('));
    // A space before the name ends the return type; spaces inside template arguments of the
    // return type come before it.
    if (size_t space = name.rfind(' '); space != std::string_view::npos) name.remove_prefix(space + 1);
    return name;
  }

 private:
  std::thread::id bound_;
};

}  // namespace lumaro::shell

#if LUMARO_SEQUENCE_CHECKS
// Declares the checker member `name`.
#define LUMARO_SEQUENCE_CHECKER(name) ::lumaro::shell::SequenceChecker name
// Ends the program unless called on the thread that made the object holding checker `name`.
#define LUMARO_ASSERT_ON_UI(name) (name).check()
// Makes the calling thread the one checker `name` accepts.
#define LUMARO_BIND_TO_UI(name) (name).bind_to_current_thread()
#else
#define LUMARO_SEQUENCE_CHECKER(name) static_assert(true, "")
#define LUMARO_ASSERT_ON_UI(name) ((void)0)
#define LUMARO_BIND_TO_UI(name) ((void)0)
#endif
