// What a page and its user do, played from the control folder's commands.
#include "model.h"

namespace standin {

void View::run_command(const Json& command) { log({{"error", "command: unknown"}, {"command", command}}); }

void View::process_failed_event(COREWEBVIEW2_PROCESS_FAILED_KIND, COREWEBVIEW2_PROCESS_FAILED_REASON, int) {}

}  // namespace standin
