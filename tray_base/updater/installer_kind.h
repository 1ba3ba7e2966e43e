// The kind of package a copy was built as, which decides how it installs a newer release and which
// of a release's packages it takes. Its names ("deb", "nsis", "msi", and the empty text of a plain
// build) are what the build configuration records and what the release manifest's platform keys
// and the endpoints' {{bundle_type}} carry; they are read and written only here.
#pragma once

#include <optional>
#include <string_view>

namespace lumaro {

enum class InstallerKind {
  none,  // a plain build, from source: it never installs a release
  deb,
  nsis,
  msi,
};

// The kind a name stands for; nothing for a name no build is made as.
constexpr std::optional<InstallerKind> parse_installer_kind(std::string_view name) {
  if (name.empty()) return InstallerKind::none;
  if (name == "deb") return InstallerKind::deb;
  if (name == "nsis") return InstallerKind::nsis;
  if (name == "msi") return InstallerKind::msi;
  return std::nullopt;
}

// The kind's name; empty for a plain build.
constexpr std::string_view installer_kind_name(InstallerKind kind) {
  switch (kind) {
    case InstallerKind::deb:
      return "deb";
    case InstallerKind::nsis:
      return "nsis";
    case InstallerKind::msi:
      return "msi";
    case InstallerKind::none:
      break;
  }
  return {};
}

// The per-user Windows installers, which install a release at once and start the new program
// themselves.
constexpr bool is_windows_installer(InstallerKind kind) {
  return kind == InstallerKind::nsis || kind == InstallerKind::msi;
}

}  // namespace lumaro
