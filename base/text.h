// Small text helpers shared by every library.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumaro {

// The texts with `separator` between each two.
std::string join(const std::vector<std::string>& texts, std::string_view separator);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut-off sequence.
bool is_valid_utf8(std::string_view text);

// Whether the text holds a C0 control character or DEL.
bool has_control_character(std::string_view text);

}  // namespace lumaro
