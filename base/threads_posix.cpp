#include "base/threads.h"

#include <pthread.h>

namespace lumaro {

void set_current_thread_name(const std::string& name) {
  // Longer names are refused, not cut, by the kernel.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace lumaro
