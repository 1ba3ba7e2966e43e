#include "base/paths.h"

#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>
#include <memory>

#include "base/wide.h"

namespace lumaro {

namespace {

std::optional<std::string> non_empty(const EnvLookup& env, const std::string& name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

struct CoTaskFree {
  void operator()(wchar_t* text) const { ::CoTaskMemFree(text); }
};

Result<std::filesystem::path> known_folder(const KNOWNFOLDERID& id) {
  wchar_t* raw = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
  // The text is the caller's to free even when the call fails.
  std::unique_ptr<wchar_t, CoTaskFree> text(raw);
  if (FAILED(hr) || !text) return fail(windows_error_text(static_cast<unsigned long>(hr)));
  return std::filesystem::path(text.get());
}

}  // namespace

EnvLookup process_env() {
  // getenv would give the ANSI code page's text; the wide environment is the real one.
  return [](const std::string& name) -> std::optional<std::string> {
    const wchar_t* value = ::_wgetenv(widen(name).c_str());
    if (value == nullptr) return std::nullopt;
    return narrow(value);
  };
}

Result<std::filesystem::path> user_data_dir(const EnvLookup& env) {
  // The known folder is where Windows keeps the user's roaming data, even after an administrator
  // or the user moved it; %APPDATA% is only a copy in the environment, which a parent process or
  // a script may have changed, and is taken only when the shell cannot answer.
  auto roaming = known_folder(FOLDERID_RoamingAppData);
  if (roaming && roaming->is_absolute()) return *roaming;
  if (auto appdata = non_empty(env, "APPDATA")) {
    if (auto dir = utf8_path(*appdata); dir.is_absolute()) return dir;
  }
  return fail("no application data folder", roaming ? std::string("not an absolute path") : roaming.error());
}

std::filesystem::path downloads_dir(const EnvLookup& env) {
  if (auto known = known_folder(FOLDERID_Downloads); known && known->is_absolute()) return *known;
  if (auto profile = non_empty(env, "USERPROFILE")) {
    if (auto dir = utf8_path(*profile); dir.is_absolute()) return dir / L"Downloads";
  }
  // The web view takes only an absolute path for a download, so the current folder's is made one.
  std::error_code ec;
  auto absolute = std::filesystem::absolute(std::filesystem::path(L"Downloads"), ec);
  return ec ? std::filesystem::path(L".") / L"Downloads" : absolute;
}

}  // namespace lumaro
