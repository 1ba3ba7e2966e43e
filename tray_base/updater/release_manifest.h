// The release manifest (latest.json) and the rules that pick a package from it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "tray_base/updater/installer_kind.h"
#include "tray_base/updater/semver.h"

namespace lumaro {

struct ReleasePlatformEntry {
  std::string url;        // absolute URL of the package
  std::string signature;  // Base64 text of the package's minisign signature file
};

struct ReleaseManifest {
  SemVer version;  // "version" (or its alias "name") without leading "v"s
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339 text, checked when read
  std::optional<std::map<std::string, ReleasePlatformEntry>> platforms;
  // Used only when "platforms" is absent; both are then present.
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// Reads a manifest from the text of an answer. Duplicate members fail with
// "duplicate field `{}`" ("name" counts as "version"); missing required members with
// "missing field `{}`"; the member rules with their own texts. A document nested deeper than
// kMaxManifestDepth fails with "the release manifest is nested deeper than {} levels".
Result<ReleaseManifest> parse_release_manifest(std::string_view body);

// Checks an RFC 3339 date-time ("1985-04-12T23:20:50.52Z", "1996-12-19T16:39:57-08:00") and
// returns the reason when it is not one.
Status check_rfc3339(std::string_view text);

// What the running copy is: the values of the endpoint variables and of the platform keys.
struct UpdateTarget {
  std::string target;  // "linux" or "windows"
  std::string arch;    // "x86_64", "aarch64", ...
  InstallerKind installer_kind = InstallerKind::none;
};

// The target this binary was compiled for, with the given installer kind.
UpdateTarget native_update_target(InstallerKind installer_kind);

// Keys looked up in "platforms", in order: "{target}-{arch}-{kind}" when the kind is known, then
// "{target}-{arch}".
std::vector<std::string> platform_keys(const UpdateTarget& target);

// Replaces {{current_version}}, {{target}}, {{arch}} and {{bundle_type}} in an endpoint, in their
// plain and percent-encoded forms. An unknown installer kind reads "unknown".
std::string expand_endpoint(std::string_view endpoint, const SemVer& current_version,
                            const UpdateTarget& target);

struct UpdateCandidate {
  SemVer current_version;
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string download_url;
  std::string signature;
  InstallerKind installer_kind = InstallerKind::none;
  std::string raw_json;  // the manifest as received
};

// Picks the package for this target: the first platform key with an entry when "platforms" is
// present, else the top-level pair. Fails with the fallback-platforms text when no key matches.
Result<ReleasePlatformEntry> choose_package(const ReleaseManifest& manifest, const UpdateTarget& target);

}  // namespace lumaro
