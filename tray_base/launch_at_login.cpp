#include "tray_base/launch_at_login.h"

#include "base/fs.h"
#include "base/text.h"

namespace lumaro {

namespace {

constexpr std::string_view kEntryOperation = "autostart entry";

// Characters that make an Exec argument need quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
// Characters that take a backslash inside quotes.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

bool has_control_character(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

// The escapes of a string value. A reader drops leading spaces, hence "\s" for one.
std::string escape_string_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      out += "\\\\";
    } else if (text[i] == ' ' && i == 0) {
      out += "\\s";
    } else {
      out += text[i];
    }
  }
  return out;
}

// One Exec argument: quoted when it holds a reserved character, "%" doubled so that it is not
// read as a field code. The string-value escapes come on top of this.
std::string quote_exec_argument(std::string_view argument) {
  const bool quoted = argument.find_first_of(kReserved) != std::string_view::npos;
  std::string out;
  if (quoted) out += '"';
  for (char c : argument) {
    if (quoted && kEscapedInQuotes.find(c) != std::string_view::npos) out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  if (quoted) out += '"';
  return out;
}

}  // namespace

Result<std::filesystem::path> autostart_entry_path(const std::string& app_id, const EnvLookup& env) {
  const std::string file_name = app_id + ".desktop";
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && xdg->starts_with('/')) {
    return std::filesystem::path(*xdg) / "autostart" / file_name;
  }
  if (auto home = env("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".config" / "autostart" / file_name;
  }
  return fail("no HOME directory");
}

Result<std::string> autostart_entry_text(std::string_view app_name, std::string_view executable) {
  if (executable.empty()) return fail(kEntryOperation, "empty program path");
  if (has_control_character(executable)) {
    return fail(kEntryOperation, "program path holds a control character");
  }
  if (!is_valid_utf8(executable)) return fail(kEntryOperation, "program path is not UTF-8");
  if (!executable.starts_with('/')) {
    return fail(kEntryOperation, "program path is not absolute: " + std::string(executable));
  }
  if (has_control_character(app_name)) return fail(kEntryOperation, "name holds a control character");
  if (!is_valid_utf8(app_name)) return fail(kEntryOperation, "name is not UTF-8");

  std::string text = "[Desktop Entry]\nType=Application\nName=";
  text += escape_string_value(app_name);
  text += "\nExec=";
  text += escape_string_value(quote_exec_argument(executable));
  text += "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

bool startup_approved_allows(std::span<const unsigned char> data) {
  return data.empty() || (data[0] & 0x01) == 0;
}

Result<std::string> run_value_data(std::string_view executable) {
  constexpr std::string_view kRunOperation = "run value";
  if (executable.empty()) return fail(kRunOperation, "empty program path");
  if (has_control_character(executable)) return fail(kRunOperation, "program path holds a control character");
  if (!is_valid_utf8(executable)) return fail(kRunOperation, "program path is not UTF-8");
  // A quote inside the path could not be told from the end of the quoted path; Windows does not
  // allow one in a file name anyway.
  if (executable.find('"') != std::string_view::npos) {
    return fail(kRunOperation, "program path holds a double quote");
  }
  return "\"" + std::string(executable) + "\"";
}

}  // namespace lumaro
