// The release manifest (latest.json) as fetched from the release host, and the version text and
// date inside it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.h"
#include "fuzz/fuzz_support.h"
#include "tray_base/updater/release_manifest.h"
#include "tray_base/updater/semver.h"

namespace lumaro {
namespace {

void check_version_text(const SemVer& version) {
  const std::string text = version.text();
  auto again = SemVer::parse(text);
  fuzz::require(again.has_value(), "a version's text parses");
  fuzz::require(*again == version && again->text() == text,
                "a version's text reads back as the same version");
}

}  // namespace
}  // namespace lumaro

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumaro;
  const std::string_view body = fuzz::as_text(data, size);
  (void)check_rfc3339(body);
  if (auto version = SemVer::parse(body)) check_version_text(*version);

  auto manifest = parse_release_manifest(body);
  if (!manifest) return 0;
  check_version_text(manifest->version);
  for (InstallerKind kind : {InstallerKind::deb, InstallerKind::none}) {
    const UpdateTarget target = native_update_target(kind);
    auto chosen = choose_package(*manifest, target);
    // Without "platforms" the reader insists on the top-level pair, so there is always a package.
    if (!manifest->platforms) fuzz::require(chosen.has_value(), "a manifest without platforms has a package");
    if (chosen) fuzz::require(Url::parse(chosen->url).has_value(), "the chosen package's URL is absolute");
    const std::string endpoint = expand_endpoint(
        "https://releases.example/{{target}}/{{arch}}/{{current_version}}?kind=%7B%7Bbundle_type%7D%7D",
        manifest->version, target);
    fuzz::require(endpoint.find("{{") == std::string::npos && endpoint.find("%7B%7B") == std::string::npos,
                  "every endpoint variable is replaced");
  }
  return 0;
}
