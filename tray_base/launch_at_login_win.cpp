#include "tray_base/launch_at_login.h"

#include <windows.h>

#include <utility>

#include "base/wide.h"

namespace lumaro {

namespace {

constexpr std::string_view kOperation = "launch at login";

// The owner of one open registry key.
class RegistryKey {
 public:
  RegistryKey() = default;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

std::unexpected<std::string> registry_error(std::string_view what, LSTATUS status) {
  return fail(kOperation, std::string(what) + ": " + windows_error_text(static_cast<unsigned long>(status)));
}

}  // namespace

Status RunKeyLaunchAtLogin::enable() const {
  auto data = run_value_data(executable_);
  if (!data) return fail(kOperation, data.error());
  RegistryKey key;
  LSTATUS status = ::RegCreateKeyExW(HKEY_CURRENT_USER, widen(key_).c_str(), 0, nullptr,
                                     REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, key.out(), nullptr);
  if (status != ERROR_SUCCESS) return registry_error("open Run key", status);
  const std::wstring wide = widen(*data);
  // REG_SZ data is measured in bytes and includes the ending null.
  status = ::RegSetValueExW(key.get(), widen(value_name_).c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(wide.c_str()),
                            static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) return registry_error("write Run value", status);
  return ok();
}

Status RunKeyLaunchAtLogin::disable() const {
  RegistryKey key;
  LSTATUS status = ::RegOpenKeyExW(HKEY_CURRENT_USER, widen(key_).c_str(), 0, KEY_SET_VALUE, key.out());
  // No Run key at all holds no value of ours either.
  if (status == ERROR_FILE_NOT_FOUND) return ok();
  if (status != ERROR_SUCCESS) return registry_error("open Run key", status);
  status = ::RegDeleteValueW(key.get(), widen(value_name_).c_str());
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
    return registry_error("remove Run value", status);
  return ok();
}

Result<bool> RunKeyLaunchAtLogin::is_enabled() const {
  auto data = run_value_data(executable_);
  if (!data) return fail(kOperation, data.error());
  RegistryKey key;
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
  return narrow(value) == *data;
}

std::function<Status(bool on)> launch_at_login_switch(LoginProgram program, const EnvLookup&) {
  return [login = RunKeyLaunchAtLogin(std::move(program.app_name), std::move(program.executable))](bool on) {
    return on ? login.enable() : login.disable();
  };
}

}  // namespace lumaro
