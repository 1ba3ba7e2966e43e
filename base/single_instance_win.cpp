#include "base/single_instance.h"

#include <windows.h>

#include <sddl.h>

#include <vector>

#include "base/wide.h"

namespace lumaro {
namespace {

// The current user's SID as text: it keeps the mutex and the window class of two users of one
// session apart.
std::wstring user_sid() {
  win::UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out())) return L"";
  std::wstring text;
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size != 0 && GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    LPWSTR sid = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
      text = sid;
      LocalFree(sid);
    }
  }
  return text;
}

}  // namespace

std::wstring instance_mutex_name(std::string_view identifier) {
  return L"Local\\" + widen(identifier) + L"." + user_sid();
}

std::wstring instance_window_class(std::string_view identifier) {
  return widen(identifier) + L".instance." + user_sid();
}

std::wstring instance_message_name(std::string_view identifier) { return widen(identifier) + L".show"; }

InstanceClaim claim_instance_mutex(std::string_view identifier, unsigned message,
                                   std::chrono::milliseconds limit, InstanceCommand command) {
  FirstInstance first;
  first.mutex.reset(CreateMutexW(nullptr, TRUE, instance_mutex_name(identifier).c_str()));
  if (!first.mutex) {
    first.mutex_error = GetLastError();
    return first;
  }
  if (GetLastError() != ERROR_ALREADY_EXISTS) return first;

  const std::wstring window_class = instance_window_class(identifier);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  HWND running = nullptr;
  // The running copy may be between taking the mutex and creating its window: it is looked for
  // until the limit, at the pace of a message wait.
  while ((running = FindWindowExW(HWND_MESSAGE, nullptr, window_class.c_str(), nullptr)) == nullptr &&
         std::chrono::steady_clock::now() < deadline) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
  }
  if (running != nullptr) {
    DWORD pid = 0;
    GetWindowThreadProcessId(running, &pid);
    // The running copy may bring its window to the front: the user started this one.
    AllowSetForegroundWindow(pid);
    DWORD_PTR answer = 0;
    if (SendMessageTimeoutW(running, message, static_cast<WPARAM>(command), 0, SMTO_ABORTIFHUNG | SMTO_BLOCK,
                            static_cast<UINT>(limit.count()), &answer) != 0 &&
        answer == 1) {
      return ShownElsewhere{};
    }
  }
  return RunningElsewhere{"it did not answer"};
}

}  // namespace lumaro
