// Text and paths at the edge of the operating system. Inside the program every text is UTF-8;
// Windows' own calls take UTF-16, converted at the call with widen/narrow. A path is made from a
// UTF-8 text, and read back as one, with utf8_path/path_utf8 on every platform: on Linux they
// keep the bytes as they are, on Windows std::filesystem::path holds UTF-16 and would otherwise
// read a std::string in the ANSI code page.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lumaro {

std::filesystem::path utf8_path(std::string_view text);
std::string path_utf8(const std::filesystem::path& path);

#ifdef _WIN32
// UTF-8 to UTF-16 and back. Invalid input (a cut-off sequence, a lone surrogate) becomes U+FFFD;
// neither throws.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// Windows' description of a GetLastError or similar system error code, without the line break and
// the full stop Windows ends it with ("Access is denied"); "error {code}" when it has none.
std::string windows_error_text(unsigned long code);
// The same description, empty when the system has none for `code`.
std::string windows_system_error_text(unsigned long code);
// The same description from the message table of `module` (an HMODULE: WinHTTP keeps the texts of
// its own codes in its DLL), trimmed the same way; empty when the module has none for `code`.
std::string windows_module_error_text(void* module, unsigned long code);
#endif

}  // namespace lumaro
