#include "base/threads.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "base/wide.h"

namespace lumaro {
namespace {

// The name as Windows keeps it; empty when it has none. mingw-w64's headers lack the call.
std::string thread_description() {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto get_description = reinterpret_cast<GetDescription>(reinterpret_cast<void (*)()>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (get_description == nullptr) return {};
  wchar_t* description = nullptr;
  if (FAILED(get_description(::GetCurrentThread(), &description)) || description == nullptr) return {};
  std::string name = narrow(description);
  ::LocalFree(description);
  return name;
}

// Windows keeps the whole name, in UTF-16, where a debugger and the process listings read it.
TEST(NamedThreadTest, CarriesItsWholeName) {
  for (const std::string wanted : {"a-very-long-thread-name", "exit-persist", "Zo\u00eb-\u65e5\u672c"}) {
    std::string name;
    auto thread = start_named_thread(wanted, [&] { name = thread_description(); });
    ASSERT_TRUE(thread);
    thread->join();
    EXPECT_EQ(name, wanted);
  }
}

}  // namespace
}  // namespace lumaro
