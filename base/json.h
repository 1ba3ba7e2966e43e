// JSON reading for files and answers from outside: nlohmann::json underneath, with duplicate
// object keys rejected (nlohmann would silently keep the last one) and no exception escaping. A
// refusal is a text, or a JsonError that names its kind for a caller that decides by it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lumaro {

using Json = nlohmann::json;

inline constexpr int kUnlimitedJsonDepth = 0;

// Parses one JSON text. Fails with the reader's message on a syntax error or invalid UTF-8, with
// "duplicate key `{name}`" when an object names a key twice (at any depth), and with
// "nested deeper than {max_depth} levels" when arrays and objects lie more than `max_depth` inside
// each other (the outermost one is level 1). The reading stops at the first such level, so a deep
// document costs no more than a shallow one.
Result<Json> parse_json_strict(std::string_view text, int max_depth = kUnlimitedJsonDepth);

// Why parse_json_strict refused a text, for a caller that words some refusals its own way.
struct JsonError {
  enum class Kind { syntax, duplicate_key, too_deep };
  Kind kind;
  std::string message;        // parse_json_strict's error text
  std::string duplicate_key;  // the key named twice, for duplicate_key
};

// parse_json_strict, with the refusal as a JsonError.
std::expected<Json, JsonError> parse_json_strict_detailed(std::string_view text,
                                                          int max_depth = kUnlimitedJsonDepth);

// Pretty-prints with two spaces per level, nested object keys in byte order, and a value's lines
// indented by `indent` more spaces after the first (for embedding in a hand-written outer object).
std::string dump_json_pretty(const Json& value, int indent = 0);

// Quotes and escapes a string as JSON.
std::string json_quote(std::string_view text);

}  // namespace lumaro
