#include "tray_base/updater/release_manifest.h"

#include "base/text.h"
#include "tray_base/updater/update_limits.h"

#include "base/url.h"

namespace lumaro {

namespace {

// Parses the answer; a member given twice anywhere fails the whole manifest.
Result<Json> parse_manifest_json(std::string_view body) {
  auto json = parse_json_strict_detailed(body, kMaxManifestDepth);
  if (json) return std::move(*json);
  switch (json.error().kind) {
    case JsonError::Kind::too_deep:
      return fail("the release manifest is " + json.error().message);
    case JsonError::Kind::duplicate_key:
      // The reader calls a repeated member a key; the manifest's wording is "field".
      return fail("duplicate field `" + json.error().duplicate_key + "`");
    case JsonError::Kind::syntax:
      break;
  }
  return fail(json.error().message);
}

std::string missing(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

// An optional string member: absent and null both read as nothing.
Result<std::optional<std::string>> optional_string(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(std::string("invalid type for `") + name + "`: expected a string");
  return std::optional<std::string>(it->get<std::string>());
}

Status check_absolute_url(const std::string& text, std::string_view name) {
  if (!Url::parse(text)) {
    return fail("invalid value for `" + std::string(name) + "`: `" + text + "` is not an absolute URL");
  }
  return ok();
}

Result<ReleasePlatformEntry> read_platform_entry(const Json& value) {
  if (!value.is_object()) return fail("invalid type for a `platforms` entry: expected a JSON object");
  ReleasePlatformEntry entry;
  for (auto [name, field] : {std::pair{"url", &ReleasePlatformEntry::url},
                             std::pair{"signature", &ReleasePlatformEntry::signature}}) {
    auto it = value.find(name);
    if (it == value.end()) return fail(missing(name));
    if (!it->is_string()) return fail(std::string("invalid type for `") + name + "`: expected a string");
    entry.*field = it->get<std::string>();
  }
  LUMARO_TRY(check_absolute_url(entry.url, "url"));
  return entry;
}

Result<SemVer> read_version(const Json& object) {
  // "name" is another spelling of "version", so the two together are a member given twice.
  if (object.contains("version") && object.contains("name")) return fail("duplicate field `version`");
  auto it = object.find("version");
  if (it == object.end()) it = object.find("name");
  if (it == object.end()) return fail(missing("version"));
  if (!it->is_string()) return fail("invalid type for `version`: expected a string");
  std::string_view text = it->get_ref<const std::string&>();
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return LUMARO_TRY_WITH(SemVer::parse(text), "invalid value for `version`");
}

// Reads exactly `count` digits at `pos` and advances past them.
std::optional<int> digits(std::string_view text, size_t& pos, size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

bool expect(std::string_view text, size_t& pos, std::string_view one_of) {
  if (pos >= text.size() || one_of.find(text[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

Status check_rfc3339(std::string_view text) {
  size_t pos = 0;
  auto year = digits(text, pos, 4);
  if (!year) return fail("expected a four-digit year");
  if (!expect(text, pos, "-")) return fail("expected `-` after the year");
  auto month = digits(text, pos, 2);
  if (!month) return fail("expected a two-digit month");
  if (*month < 1 || *month > 12) return fail("month out of range");
  if (!expect(text, pos, "-")) return fail("expected `-` after the month");
  auto day = digits(text, pos, 2);
  if (!day) return fail("expected a two-digit day");
  if (*day < 1 || *day > days_in_month(*year, *month)) return fail("day out of range");
  if (!expect(text, pos, "Tt")) return fail("expected `T` between date and time");
  auto hour = digits(text, pos, 2);
  if (!hour) return fail("expected a two-digit hour");
  if (*hour > 23) return fail("hour out of range");
  if (!expect(text, pos, ":")) return fail("expected `:` after the hour");
  auto minute = digits(text, pos, 2);
  if (!minute) return fail("expected a two-digit minute");
  if (*minute > 59) return fail("minute out of range");
  if (!expect(text, pos, ":")) return fail("expected `:` after the minute");
  auto second = digits(text, pos, 2);
  if (!second) return fail("expected a two-digit second");
  // 60 is a leap second, which the format allows.
  if (*second > 60) return fail("second out of range");
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return fail("expected digits after the decimal point");
  }
  if (expect(text, pos, "Zz")) {
    // UTC.
  } else if (expect(text, pos, "+-")) {
    auto offset_hour = digits(text, pos, 2);
    if (!offset_hour || *offset_hour > 23) return fail("invalid offset hour");
    if (!expect(text, pos, ":")) return fail("expected `:` in the offset");
    auto offset_minute = digits(text, pos, 2);
    if (!offset_minute || *offset_minute > 59) return fail("invalid offset minute");
  } else {
    return fail("expected `Z` or an offset such as `+01:00`");
  }
  if (pos != text.size()) return fail("unexpected text after the date-time");
  return ok();
}

Result<ReleaseManifest> parse_release_manifest(std::string_view body) {
  const Json object = LUMARO_TRY(parse_manifest_json(body));
  if (!object.is_object()) return fail("invalid type for the release manifest: expected a JSON object");

  ReleaseManifest manifest;
  manifest.version = LUMARO_TRY(read_version(object));
  manifest.notes = LUMARO_TRY(optional_string(object, "notes"));
  manifest.pub_date = LUMARO_TRY(optional_string(object, "pub_date"));
  if (manifest.pub_date) LUMARO_TRY_WITH(check_rfc3339(*manifest.pub_date), "invalid value for `pub_date`");

  if (auto platforms = object.find("platforms"); platforms != object.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return fail("invalid type for `platforms`: expected a JSON object");
    std::map<std::string, ReleasePlatformEntry> entries;
    for (const auto& [key, value] : platforms->items()) {
      ReleasePlatformEntry entry = LUMARO_TRY(read_platform_entry(value));
      entries.emplace(key, std::move(entry));
    }
    manifest.platforms = std::move(entries);
  }

  manifest.url = LUMARO_TRY(optional_string(object, "url"));
  // With "platforms" the top-level pair is not used, so it does not have to be usable either.
  if (manifest.url && !manifest.platforms) LUMARO_TRY(check_absolute_url(*manifest.url, "url"));
  manifest.signature = LUMARO_TRY(optional_string(object, "signature"));

  if (!manifest.platforms) {
    if (!manifest.url) return fail("the `url` field was not set on the updater response");
    if (!manifest.signature) return fail("the `signature` field was not set on the updater response");
  }
  return manifest;
}

UpdateTarget native_update_target(InstallerKind installer_kind) {
  UpdateTarget t;
#if defined(_WIN32)
  t.target = "windows";
#elif defined(__APPLE__)
  t.target = "darwin";
#else
  t.target = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  t.arch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  t.arch = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  t.arch = "i686";
#elif defined(__arm__)
  t.arch = "armv7";
#else
  t.arch = "unknown";
#endif
  t.installer_kind = installer_kind;
  return t;
}

std::vector<std::string> platform_keys(const UpdateTarget& target) {
  std::string base = target.target + "-" + target.arch;
  std::vector<std::string> keys;
  if (target.installer_kind != InstallerKind::none)
    keys.push_back(base + "-" + std::string(installer_kind_name(target.installer_kind)));
  keys.push_back(base);
  return keys;
}

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

std::string expand_endpoint(std::string_view endpoint, const SemVer& current_version,
                            const UpdateTarget& target) {
  const std::string bundle_type = target.installer_kind == InstallerKind::none
                                      ? "unknown"
                                      : std::string(installer_kind_name(target.installer_kind));
  const std::pair<std::string_view, std::string> variables[] = {
      {"current_version", current_version.text()},
      {"target", target.target},
      {"arch", target.arch},
      {"bundle_type", bundle_type},
  };
  std::string url(endpoint);
  for (const auto& [name, value] : variables) {
    replace_all(url, "{{" + std::string(name) + "}}", value);
    replace_all(url, "%7B%7B" + std::string(name) + "%7D%7D", value);
  }
  return url;
}

Result<ReleasePlatformEntry> choose_package(const ReleaseManifest& manifest, const UpdateTarget& target) {
  if (!manifest.platforms) return ReleasePlatformEntry{*manifest.url, *manifest.signature};
  auto keys = platform_keys(target);
  for (const auto& key : keys) {
    if (auto it = manifest.platforms->find(key); it != manifest.platforms->end()) return it->second;
  }
  std::vector<std::string> quoted;
  for (const auto& key : keys) quoted.push_back("\"" + key + "\"");
  const std::string tried = "[" + join(quoted, ", ") + "]";
  return fail("None of the fallback platforms `" + tried + "` were found in the response `platforms` object");
}

}  // namespace lumaro
