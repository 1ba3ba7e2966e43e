#include "base/json.h"

#include <set>
#include <vector>

namespace lumaro {

namespace {

struct DuplicateKey {
  std::string key;
};

struct TooDeep {};

}  // namespace

Result<Json> parse_json_strict(std::string_view text, int max_depth) {
  auto parsed = parse_json_strict_detailed(text, max_depth);
  if (!parsed) return fail(std::move(parsed.error().message));
  return std::move(*parsed);
}

std::expected<Json, JsonError> parse_json_strict_detailed(std::string_view text, int max_depth) {
  // One set of seen keys per open object; the parser callback sees keys in document order.
  std::vector<std::set<std::string>> open_objects;
  // At the start of an array or object, `depth` counts the ones already open around it.
  auto callback = [&open_objects, max_depth](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::array_start:
        if (max_depth != kUnlimitedJsonDepth && depth >= max_depth) throw TooDeep{};
        break;
      case Json::parse_event_t::object_start:
        if (max_depth != kUnlimitedJsonDepth && depth >= max_depth) throw TooDeep{};
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) {
          throw DuplicateKey{parsed.get<std::string>()};
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), callback);
  } catch (const DuplicateKey& dup) {
    return std::unexpected(
        JsonError{JsonError::Kind::duplicate_key, "duplicate key `" + dup.key + "`", dup.key});
  } catch (const TooDeep&) {
    return std::unexpected(JsonError{
        JsonError::Kind::too_deep, "nested deeper than " + std::to_string(max_depth) + " levels", {}});
  } catch (const Json::exception& e) {
    return std::unexpected(JsonError{JsonError::Kind::syntax, e.what(), {}});
  }
}

std::string dump_json_pretty(const Json& value, int indent) {
  // Strings never hold a raw line break once escaped, so every '\n' in the dump starts a line.
  std::string text = value.dump(2, ' ', false, Json::error_handler_t::replace);
  if (indent <= 0) return text;
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  const std::string pad(static_cast<size_t>(indent), ' ');
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out += pad;
  }
  return out;
}

std::string json_quote(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace lumaro
