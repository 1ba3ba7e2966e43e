// settings.json as read at start-up. The reader takes a path (it repairs or replaces the file), so
// each input is written to a scratch file first.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <system_error>

#include "fuzz/fuzz_support.h"
#include "tray_base/settings.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumaro;
  static const std::map<std::string, Json> defaults = {
      {"opacity", 0.8}, {"alwaysOnTop", true}, {"hostPreference", "global"}};
  const fs::path file = fuzz::scratch_dir() / "settings.json";
  fs::path damaged = file;
  damaged += ".damaged";
  std::error_code ignored;
  fs::remove(damaged, ignored);

  fuzz::write_whole_file(file, fuzz::as_text(data, size));
  auto loaded = load_settings(file, defaults);
  // Only a file that cannot be read fails; nothing was read then.
  if (!loaded) return 0;
  fuzz::require(loaded->opacity >= 0.35 && loaded->opacity <= 1.0, "the opacity read is within 0.35..1.0");
  (void)settings_to_json_value(*loaded);

  // What the program saves it must read back as saved, without calling the file damaged.
  const std::string written = serialise_settings(*loaded);
  fs::remove(damaged, ignored);
  fuzz::write_whole_file(file, written);
  auto reread = load_settings(file, {});
  fuzz::require(reread.has_value(), "saved settings load again");
  fuzz::require(!fs::exists(damaged), "saved settings are not set aside as damaged");
  fuzz::require(*reread == *loaded, "saved settings read back unchanged");
  fuzz::require(serialise_settings(*reread) == written, "saving what was read back gives the same bytes");
  return 0;
}
