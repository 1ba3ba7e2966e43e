#include "tray_base/run_value.h"

#include "base/text.h"

namespace lumaro {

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
