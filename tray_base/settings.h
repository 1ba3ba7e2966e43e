// settings.json: the window settings the user changes from the tray, plus any keys the host keeps
// beside them (the `extra` map). The file format is fixed byte for byte; see serialise_settings.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace lumaro {

struct PersistedSettings {
  double opacity = 1.0;               // 0.35 to 1.0 once normalised
  bool always_on_top = false;         // "alwaysOnTop"
  bool start_minimised = false;       // "startMinimised"
  std::optional<Json> window_bounds;  // "windowBounds": opaque, written back unchanged
  std::map<std::string, Json> extra;  // every other key, in byte order

  friend bool operator==(const PersistedSettings&, const PersistedSettings&) = default;
};

// Clamps to 0.35..1.0; not finite gives 1.0; 0.94 (within 0.0001) counts as full opacity.
double normalise_opacity(double value);

// The exact text of settings.json for these settings (no trailing newline).
std::string serialise_settings(const PersistedSettings& settings);

// Reads the file at `path`, repairing or replacing it as needed (see the .cpp for every rule).
// Fails only when an existing file cannot be read, or when a replacement cannot be written.
Result<PersistedSettings> load_settings(const std::filesystem::path& path,
                                        const std::map<std::string, Json>& defaults);

// Replaces the file whole with the serialised settings, one save of the process at a time.
// Callers hold the settings lock, or write a copy taken under it (TrayBaseState's writer).
Status save_settings(const std::filesystem::path& path, const PersistedSettings& settings);

// The settings as a JSON object, for the "settings:changed" event ("windowBounds" only when set).
Json settings_to_json_value(const PersistedSettings& settings);

}  // namespace lumaro
