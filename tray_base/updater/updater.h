// The updater: checks the release endpoints for a newer release, downloads its package into
// memory, verifies the package's minisign signature and hands it to this platform's install step
// (installer.h), which the build chose.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tray_base/updater/http_client.h"
#include "tray_base/updater/installer.h"
#include "tray_base/updater/process.h"
#include "tray_base/updater/release_manifest.h"
#include "tray_base/updater/semver.h"
#include "tray_base/updater/update_limits.h"
#include "tray_base/updater/updater_settings.h"

namespace lumaro {

// The product token sent as User-Agent: "lumaro-updater/{version}".
std::string updater_user_agent();

using ProgressFn = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> total)>;
using CompleteFn = std::function<void()>;

// The three operations the update flow drives; behind an interface so the flow can run on fakes.
class UpdaterOps {
 public:
  virtual ~UpdaterOps() = default;
  // Nothing when no newer release exists.
  virtual Result<std::optional<UpdateCandidate>> check() = 0;
  // Downloads, verifies and installs. Returns success when the install step returned (Linux: the
  // root helper installed the package), after which the application restarts.
  virtual Status download_and_install(const UpdateCandidate& candidate, const ProgressFn& on_progress,
                                      const CompleteFn& on_complete) = 0;
};

// What the updater needs to know about the running copy and its surroundings.
struct UpdaterEnvironment {
  std::string current_version;  // semantic version text of the running copy
  UpdateTarget target;
  std::string product_name;
  // What this platform's install step needs from the system (installer.h).
  PlatformInstall install;
  // User agent, transport switches, the stop that cancels transfers (and an install that still
  // waits for the administrator), and in tests the certificate authority file.
  HttpOptions http;
  // How much the release host may send and how long it may take.
  UpdateLimits limits;
};

// The environment of this process: native target, the install step of `install`, the updater's
// user agent, and the transport settings of `settings`.
UpdaterEnvironment native_updater_environment(const UpdaterSettings& settings, std::string current_version,
                                              InstallerKind installer_kind, std::string product_name,
                                              PlatformInstall install);

class Updater final : public UpdaterOps {
 public:
  // Fails with "Updater does not have any endpoints set." when there is no endpoint, or when the
  // running version is not a semantic version.
  static Result<std::unique_ptr<Updater>> create(UpdaterSettings settings, UpdaterEnvironment environment);

  Result<std::optional<UpdateCandidate>> check() override;

  // The package in memory. A status outside 200..299 fails with
  // "`Download request failed with status: {code}`", a package beyond the size bound with
  // "GET {url}: the package is larger than {bound}".
  Result<std::string> download(const UpdateCandidate& candidate, const ProgressFn& on_progress,
                               const CompleteFn& on_complete) const;

  // Download, signature check over the whole buffer, then the install step. Nothing touches the
  // disk before the signature has verified.
  Status download_and_install(const UpdateCandidate& candidate, const ProgressFn& on_progress,
                              const CompleteFn& on_complete) override;

  // The install step alone, for a package whose signature has been verified: this platform's
  // `install_verified_package`.
  Status install(const UpdateCandidate& candidate, std::string_view verified_package) const;

 private:
  Updater(UpdaterSettings settings, UpdaterEnvironment environment, SemVer current_version);

  UpdaterSettings settings_;
  UpdaterEnvironment environment_;
  SemVer current_version_;
  HttpClient http_;
};

}  // namespace lumaro
