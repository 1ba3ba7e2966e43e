#include "base/threads.h"

#include <windows.h>

#include "base/wide.h"

namespace lumaro {

void set_current_thread_name(const std::string& name) {
  // Looked up rather than linked: mingw-w64's headers lack it, and Windows has it only since
  // Windows 10 1607.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description != nullptr) (void)set_description(::GetCurrentThread(), widen(name).c_str());
}

}  // namespace lumaro
