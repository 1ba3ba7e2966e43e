#include "webapp_host/exit_sequence.h"

namespace lumaro {

void ExitSequence::on_exit_request(shell::ExitRequest& request) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  // The save lists the cookies through the UI thread, so it runs on the "exit-persist" thread
  // while the loop keeps turning.
  request.prevent_exit = decide_exit_request(*session_, persist_) == ExitVerdict::refuse;
}

}  // namespace lumaro
