#include "base/wide.h"

#include <windows.h>

#include <climits>

namespace lumaro {

std::wstring widen(std::string_view text) {
  if (text.empty() || text.size() > INT_MAX) return {};
  // Without MB_ERR_INVALID_CHARS an invalid sequence becomes U+FFFD instead of failing the call.
  const int size = static_cast<int>(text.size());
  const int needed = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  if (needed <= 0) return {};
  std::wstring wide(static_cast<size_t>(needed), L'\0');
  const int written = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), needed);
  wide.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return wide;
}

std::string narrow(std::wstring_view text) {
  if (text.empty() || text.size() > INT_MAX) return {};
  // A lone surrogate becomes U+FFFD (WC_ERR_INVALID_CHARS would fail the whole call instead).
  const int size = static_cast<int>(text.size());
  const int needed = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return {};
  std::string utf8(static_cast<size_t>(needed), '\0');
  const int written =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, utf8.data(), needed, nullptr, nullptr);
  utf8.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return utf8;
}

namespace {

// FormatMessage's text for `code` from `source` (FORMAT_MESSAGE_FROM_SYSTEM or _FROM_HMODULE),
// without the line break and full stop Windows ends it with.
std::string format_message(DWORD source, HMODULE module, DWORD language, unsigned long code) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      ::FormatMessageW(source | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS, module, code,
                       language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) text = narrow(std::wstring_view(buffer, length));
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() &&
         (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

std::string windows_system_error_text(unsigned long code) {
  return format_message(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), code);
}

std::string windows_error_text(unsigned long code) {
  std::string text = windows_system_error_text(code);
  if (text.empty()) return "error " + std::to_string(code);
  return text;
}

std::string windows_module_error_text(void* module, unsigned long code) {
  return format_message(FORMAT_MESSAGE_FROM_HMODULE, static_cast<HMODULE>(module), 0, code);
}

std::filesystem::path utf8_path(std::string_view text) { return std::filesystem::path(widen(text)); }

std::string path_utf8(const std::filesystem::path& path) { return narrow(path.native()); }

}  // namespace lumaro
