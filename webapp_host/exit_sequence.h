// The application's answer to exit requests: the first one that is not a quit of the
// application's own is cancelled and replaced by the "exit-persist" thread, which saves the session
// and exits with code 0; that exit, and every later request, goes through.
//
// Threads: UI thread only, asserted in checked builds.
#pragma once

#include <memory>

#include "shell/sequence_checker.h"
#include "shell/shell.h"
#include "webapp_host/cookies/session.h"

namespace lumaro {

class ExitSequence {
 public:
  explicit ExitSequence(std::shared_ptr<SessionContext> session) : session_(std::move(session)) {}

  void on_exit_request(shell::ExitRequest& request);

 private:
  std::shared_ptr<SessionContext> session_;
  ExitPersistOnce persist_;
  LUMARO_SEQUENCE_CHECKER(ui_sequence_);
};

}  // namespace lumaro
