#include "tray_base/launch_at_login.h"

#include <windows.h>

#include <cstddef>
#include <utility>

#include "base/wide.h"
#include "base/win_handle.h"

namespace lumaro {

namespace {

constexpr std::string_view kOperation = "launch at login";
// What Settings › Apps › Startup and Task Manager switch: the first byte of the value is even when
// the entry may start, odd when the user turned it off.
constexpr std::size_t kApprovedSize = 12;
constexpr BYTE kApprovedEnabled = 0x02;

using win::UniqueRegKey;

std::unexpected<std::string> registry_error(std::string_view what, LSTATUS status) {
  return fail(kOperation, std::string(what) + ": " + windows_error_text(static_cast<unsigned long>(status)));
}

}  // namespace

Status RunKeyLaunchAtLogin::enable() const {
  const std::string data = LUMARO_TRY_WITH(run_value_data(executable_), kOperation);
  UniqueRegKey key;
  LSTATUS status = ::RegCreateKeyExW(HKEY_CURRENT_USER, widen(key_).c_str(), 0, nullptr,
                                     REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, key.out(), nullptr);
  if (status != ERROR_SUCCESS) return registry_error("open Run key", status);
  const std::wstring wide = widen(data);
  // REG_SZ data is measured in bytes and includes the ending null.
  status = ::RegSetValueExW(key.get(), widen(value_name_).c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(wide.c_str()),
                            static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) return registry_error("write Run value", status);
  // The user's earlier "off" in Settings or Task Manager would keep Windows from starting the
  // value just written: switching on here is switching on there too.
  auto approved = approved_data();
  if (!approved) return std::unexpected(approved.error());
  if (startup_approved_allows(*approved)) return ok();
  UniqueRegKey approved_key;
  status = ::RegCreateKeyExW(HKEY_CURRENT_USER, widen(approved_key_).c_str(), 0, nullptr,
                             REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, approved_key.out(), nullptr);
  if (status != ERROR_SUCCESS) return registry_error("open StartupApproved key", status);
  BYTE enabled[kApprovedSize] = {kApprovedEnabled};
  status = ::RegSetValueExW(approved_key.get(), widen(value_name_).c_str(), 0, REG_BINARY, enabled,
                            sizeof enabled);
  if (status != ERROR_SUCCESS) return registry_error("write StartupApproved value", status);
  return ok();
}

Status RunKeyLaunchAtLogin::disable() const {
  UniqueRegKey key;
  LSTATUS status = ::RegOpenKeyExW(HKEY_CURRENT_USER, widen(key_).c_str(), 0, KEY_SET_VALUE, key.out());
  // No Run key at all holds no value of ours either.
  if (status == ERROR_FILE_NOT_FOUND) return ok();
  if (status != ERROR_SUCCESS) return registry_error("open Run key", status);
  status = ::RegDeleteValueW(key.get(), widen(value_name_).c_str());
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
    return registry_error("remove Run value", status);
  return ok();
}

Result<std::vector<unsigned char>> RunKeyLaunchAtLogin::approved_data() const {
  UniqueRegKey key;
  LSTATUS status =
      ::RegOpenKeyExW(HKEY_CURRENT_USER, widen(approved_key_).c_str(), 0, KEY_QUERY_VALUE, key.out());
  if (status == ERROR_FILE_NOT_FOUND) return std::vector<unsigned char>{};
  if (status != ERROR_SUCCESS) return registry_error("open StartupApproved key", status);
  const std::wstring name = widen(value_name_);
  DWORD type = 0;
  DWORD size = 0;
  status = ::RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, nullptr, &size);
  if (status == ERROR_FILE_NOT_FOUND) return std::vector<unsigned char>{};
  if (status != ERROR_SUCCESS) return registry_error("read StartupApproved value", status);
  // Only the binary entry Windows writes says anything.
  if (type != REG_BINARY) return std::vector<unsigned char>{};
  std::vector<unsigned char> data(size);
  status = ::RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, data.data(), &size);
  if (status != ERROR_SUCCESS) return registry_error("read StartupApproved value", status);
  data.resize(size);
  return data;
}

Result<bool> RunKeyLaunchAtLogin::is_enabled() const {
  const std::string data = LUMARO_TRY_WITH(run_value_data(executable_), kOperation);
  UniqueRegKey key;
  LSTATUS status = ::RegOpenKeyExW(HKEY_CURRENT_USER, widen(key_).c_str(), 0, KEY_QUERY_VALUE, key.out());
  if (status == ERROR_FILE_NOT_FOUND) return false;
  if (status != ERROR_SUCCESS) return registry_error("open Run key", status);
  const std::wstring name = widen(value_name_);
  DWORD type = 0;
  DWORD size = 0;
  status = ::RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, nullptr, &size);
  if (status == ERROR_FILE_NOT_FOUND) return false;
  if (status != ERROR_SUCCESS) return registry_error("read Run value", status);
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  DWORD read = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  status = ::RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(value.data()),
                              &read);
  if (status != ERROR_SUCCESS) return registry_error("read Run value", status);
  value.resize(read / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  // A value that starts another copy, or this one with arguments, is not this program's entry.
  if (narrow(value) != data) return false;
  auto approved = approved_data();
  if (!approved) return std::unexpected(approved.error());
  return startup_approved_allows(*approved);
}

std::function<Status(bool on)> launch_at_login_switch(LoginProgram program, const EnvLookup&) {
  return [login = RunKeyLaunchAtLogin(std::move(program.app_name), std::move(program.executable))](bool on) {
    return on ? login.enable() : login.disable();
  };
}

std::function<Result<bool>()> launch_at_login_state(LoginProgram program, const EnvLookup&) {
  return [login = RunKeyLaunchAtLogin(std::move(program.app_name), std::move(program.executable))] {
    return login.is_enabled();
  };
}

}  // namespace lumaro
