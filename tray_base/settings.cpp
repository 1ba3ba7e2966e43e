#include "tray_base/settings.h"

#include <array>
#include <cfloat>
#include <cmath>
#include <mutex>
#include <string_view>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "base/wide.h"

namespace lumaro {

namespace {

constexpr std::string_view kOpacityKey = "opacity";
constexpr std::string_view kAlwaysOnTopKey = "alwaysOnTop";
constexpr std::string_view kStartMinimisedKey = "startMinimised";
constexpr std::string_view kWindowBoundsKey = "windowBounds";
constexpr std::array<std::string_view, 4> kNamedKeys = {kOpacityKey, kAlwaysOnTopKey, kStartMinimisedKey,
                                                        kWindowBoundsKey};

bool is_named_key(std::string_view key) {
  for (auto named : kNamedKeys) {
    if (key == named) return true;
  }
  return false;
}

struct DuplicateNamedKey {
  std::string key;
};

// Far more than any settings need. Deeper values are refused while they are read: copying and
// printing them would take the stack and time a hand-edited or damaged file should not cost.
constexpr int kMaxSettingsDepth = 64;
struct TooDeep {};

// Reads the file's text as settings. Duplicates of the four named keys at the top level are an
// error, because either value could be the one the user meant; any other repeated key keeps its
// last value, the way a map would.
Result<PersistedSettings> parse_settings(std::string_view text) {
  std::array<bool, kNamedKeys.size()> seen{};
  auto callback = [&seen](int depth, Json::parse_event_t event, Json& parsed) {
    // The outermost object starts at depth 0.
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxSettingsDepth) {
      throw TooDeep{};
    }
    if (event == Json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      for (size_t k = 0; k < kNamedKeys.size(); ++k) {
        if (key != kNamedKeys[k]) continue;
        if (seen[k]) throw DuplicateNamedKey{key};
        seen[k] = true;
      }
    }
    return true;
  };
  Json root;
  try {
    root = Json::parse(text.begin(), text.end(), callback);
  } catch (const DuplicateNamedKey& dup) {
    return fail("duplicate key `" + dup.key + "`");
  } catch (const TooDeep&) {
    return fail("settings are nested deeper than " + std::to_string(kMaxSettingsDepth) + " levels");
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  if (!root.is_object()) return fail("settings are not a JSON object");

  PersistedSettings settings;
  for (auto it = root.begin(); it != root.end(); ++it) {
    const std::string& key = it.key();
    Json& value = it.value();
    if (key == kOpacityKey) {
      if (!value.is_number()) return fail("`opacity` is not a number");
      settings.opacity = value.get<double>();
    } else if (key == kAlwaysOnTopKey || key == kStartMinimisedKey) {
      if (!value.is_boolean()) return fail("`" + key + "` is not true or false");
      (key == kAlwaysOnTopKey ? settings.always_on_top : settings.start_minimised) = value.get<bool>();
    } else if (key == kWindowBoundsKey) {
      if (!value.is_null()) settings.window_bounds = std::move(value);
    } else {
      settings.extra.emplace(key, std::move(value));
    }
  }
  return settings;
}

PersistedSettings settings_from_defaults(const std::map<std::string, Json>& defaults) {
  PersistedSettings settings;
  for (const auto& [key, value] : defaults) {
    if (key == kOpacityKey) {
      if (value.is_number()) settings.opacity = normalise_opacity(value.get<double>());
    } else if (key == kAlwaysOnTopKey) {
      settings.always_on_top = value.is_boolean() && value.get<bool>();
    } else if (key == kStartMinimisedKey) {
      settings.start_minimised = value.is_boolean() && value.get<bool>();
    } else if (key == kWindowBoundsKey) {
      settings.window_bounds = value;
    } else {
      settings.extra[key] = value;
    }
  }
  return settings;
}

// How many damaged copies are kept: "{name}.damaged", then "{name}.damaged.1" to ".9". Once all are
// taken the oldest stay, since the first damage of a file that keeps being damaged tells the most.
constexpr int kDamagedCopies = 10;

std::filesystem::path damaged_copy_path(const std::filesystem::path& path, int number) {
  std::filesystem::path damaged = path;
  damaged += ".damaged";
  if (number > 0) damaged += "." + std::to_string(number);
  return damaged;
}

// A file that cannot be parsed still holds whatever the user and the host stored in it, so it is
// moved aside rather than overwritten, under a name no earlier copy holds. When even that fails the
// defaults replace it regardless.
void keep_damaged_copy(const std::filesystem::path& path, std::string_view cause) {
  std::string not_kept;
  for (int number = 0; number < kDamagedCopies; ++number) {
    const std::filesystem::path damaged = damaged_copy_path(path, number);
    auto moved = rename_without_replacing(path, damaged);
    if (moved && *moved == RenameOutcome::name_taken) continue;
    if (moved) {
      log_line("[settings] damaged settings file kept as " + path_utf8(damaged.filename()) + ": " +
               std::string(cause));
      return;
    }
    not_kept = "keep as " + path_utf8(damaged.filename()) + ": " + moved.error();
    break;
  }
  if (not_kept.empty()) {
    not_kept = path_utf8(damaged_copy_path(path, 0).filename()) + " to " +
               path_utf8(damaged_copy_path(path, kDamagedCopies - 1).filename()) + " are taken";
  }
  log_line("[settings] damaged settings file replaced without a copy (" + not_kept +
           "): " + std::string(cause));
}

}  // namespace

double normalise_opacity(double value) {
  if (!std::isfinite(value)) return 1.0;
  double result = value < 0.35 ? 0.35 : value;
  if (result > 1.0) result = 1.0;
  if (std::fabs(result - 0.94) < 0.0001) result = 1.0;
  return result;
}

std::string serialise_settings(const PersistedSettings& settings) {
  std::string text = "{\n  \"opacity\": ";
  text += Json(settings.opacity).dump();
  text += ",\n  \"alwaysOnTop\": ";
  text += settings.always_on_top ? "true" : "false";
  text += ",\n  \"startMinimised\": ";
  text += settings.start_minimised ? "true" : "false";
  auto member = [&text](std::string_view key, const Json& value) {
    text += ",\n  ";
    text += json_quote(key);
    text += ": ";
    text += dump_json_pretty(value, 2);
  };
  if (settings.window_bounds) member(kWindowBoundsKey, *settings.window_bounds);
  for (const auto& [key, value] : settings.extra) {
    // A named key in `extra` would make the file name it twice, and the next start would then
    // throw the whole file away.
    if (!is_named_key(key)) member(key, value);
  }
  text += "\n}";
  return text;
}

// No file (or no metadata): the defaults are saved and returned, and a failed save is the error.
// A file that cannot be read is the error, and nothing is written. A file that is not UTF-8 or
// does not parse is kept as "{name}.damaged" (or ".damaged.1" and on, never over an older copy)
// and replaced by the defaults: a damaged byte would otherwise stop every start until the user
// found the file. A file that parses is returned with its opacity normalised, and rewritten only
// when normalising changed it.
Result<PersistedSettings> load_settings(const std::filesystem::path& path,
                                        const std::map<std::string, Json>& defaults) {
  std::error_code no_entry;
  if (std::filesystem::exists(path, no_entry)) {
    const std::string text = LUMARO_TRY_WITH(read_file(path), "read settings");
    auto parsed = is_valid_utf8(text) ? parse_settings(text) : fail("invalid UTF-8");
    if (parsed) {
      const double read = parsed->opacity;
      parsed->opacity = normalise_opacity(read);
      if (std::fabs(parsed->opacity - read) > DBL_EPSILON) {
        // The file is repaired opportunistically; the settings in memory are right either way.
        (void)save_settings(path, *parsed);
      }
      return parsed;
    }
    keep_damaged_copy(path, parsed.error());
  }
  PersistedSettings settings = settings_from_defaults(defaults);
  LUMARO_TRY(save_settings(path, settings));
  return settings;
}

Status save_settings(const std::filesystem::path& path, const PersistedSettings& settings) {
  if (auto parent = path.parent_path(); !parent.empty()) {
    LUMARO_TRY_WITH(make_directories(parent), "mkdir");
  }
  // Every save of this process goes through the same temporary name, and the settings writer
  // saves outside the settings lock: one save at a time keeps two from writing into one temporary
  // file. Nothing else is locked while this is held, so it comes last after the settings lock.
  static std::mutex one_save_at_a_time;
  const std::string text = serialise_settings(settings);
  std::lock_guard lock(one_save_at_a_time);
  return replace_file_atomically(path, text);
}

Json settings_to_json_value(const PersistedSettings& settings) {
  Json value = Json::object();
  for (const auto& [key, extra] : settings.extra) {
    if (!is_named_key(key)) value[key] = extra;
  }
  value[std::string(kOpacityKey)] = settings.opacity;
  value[std::string(kAlwaysOnTopKey)] = settings.always_on_top;
  value[std::string(kStartMinimisedKey)] = settings.start_minimised;
  if (settings.window_bounds) value[std::string(kWindowBoundsKey)] = *settings.window_bounds;
  return value;
}

}  // namespace lumaro
