#include "tray_base/updater/updater.h"

#include "tray_base/updater/minisign.h"

namespace lumaro {

namespace {

constexpr std::string_view kNoEndpoints = "Updater does not have any endpoints set.";
// Reported when no endpoint left an error of its own, for example when each one answered 404.
constexpr std::string_view kNoValidRelease = "Could not fetch a valid release JSON from the remote";

}  // namespace

std::string updater_user_agent() { return std::string("lumaro-updater/") + LUMARO_UPDATER_VERSION; }

UpdaterEnvironment native_updater_environment(const UpdaterSettings& settings, std::string current_version,
                                              InstallerKind installer_kind, std::string product_name,
                                              PlatformInstall install) {
  UpdaterEnvironment env;
  env.current_version = std::move(current_version);
  env.target = native_update_target(installer_kind);
  env.product_name = std::move(product_name);
  env.install = std::move(install);
  env.http.user_agent = updater_user_agent();
  env.http.allow_insecure_transport = settings.dangerous_insecure_transport_protocol;
  env.http.accept_invalid_certs = settings.dangerous_accept_invalid_certs;
  env.http.accept_invalid_hostnames = settings.dangerous_accept_invalid_hostnames;
  return env;
}

// `http_` is built from the member `environment_`, since the parameter has been moved from by
// then. This relies on `environment_` being declared before `http_` in the class.
Updater::Updater(UpdaterSettings settings, UpdaterEnvironment environment, SemVer current_version)
    : settings_(std::move(settings)),
      environment_(std::move(environment)),
      current_version_(std::move(current_version)),
      http_(environment_.http) {}

Result<std::unique_ptr<Updater>> Updater::create(UpdaterSettings settings, UpdaterEnvironment environment) {
  if (settings.endpoints.empty()) return fail(std::string(kNoEndpoints));
  SemVer current = LUMARO_TRY_WITH(SemVer::parse(environment.current_version), "current version");
  return std::unique_ptr<Updater>(
      new Updater(std::move(settings), std::move(environment), std::move(current)));
}

Result<std::optional<UpdateCandidate>> Updater::check() {
  if (settings_.endpoints.empty()) return fail(std::string(kNoEndpoints));
  TransferLimits manifest_limits;
  manifest_limits.max_body_bytes = environment_.limits.max_manifest_bytes;
  manifest_limits.body_name = "the release manifest";
  manifest_limits.total_time = environment_.limits.manifest_time_limit;
  std::optional<std::string> last_error;
  std::optional<ReleaseManifest> manifest;
  std::string raw_json;
  for (const auto& endpoint : settings_.endpoints) {
    const std::string url = expand_endpoint(endpoint, current_version_, environment_.target);
    auto response = http_.get(url, "application/json", manifest_limits);
    if (!response) {
      // The other endpoints would only be cancelled in turn.
      if (environment_.http.cancel.stop_requested()) return fail(response.error());
      last_error = response.error();
      continue;
    }
    const long status = response->head.status;
    if (status == 204) return std::optional<UpdateCandidate>{};
    if (status < 200 || status > 299) continue;
    auto parsed = parse_release_manifest(response->body);
    if (!parsed) {
      last_error = parsed.error();
      continue;
    }
    manifest = std::move(*parsed);
    raw_json = std::move(response->body);
    break;
  }
  if (!manifest) return fail(last_error.value_or(std::string(kNoValidRelease)));

  // Only a strictly later release is offered: never a downgrade, never the same version again.
  if (!(manifest->version > current_version_)) return std::optional<UpdateCandidate>{};

  auto package = LUMARO_TRY(choose_package(*manifest, environment_.target));
  UpdateCandidate candidate;
  candidate.current_version = current_version_;
  candidate.version = manifest->version;
  candidate.notes = manifest->notes;
  candidate.pub_date = manifest->pub_date;
  candidate.download_url = std::move(package.url);
  candidate.signature = std::move(package.signature);
  candidate.installer_kind = environment_.target.installer_kind;
  candidate.raw_json = std::move(raw_json);
  return std::optional<UpdateCandidate>(std::move(candidate));
}

Result<std::string> Updater::download(const UpdateCandidate& candidate, const ProgressFn& on_progress,
                                      const CompleteFn& on_complete) const {
  TransferLimits package_limits;
  package_limits.max_body_bytes = environment_.limits.max_package_bytes;
  package_limits.body_name = "the package";
  package_limits.low_speed_bytes_per_second = environment_.limits.package_low_speed_bytes_per_second;
  package_limits.low_speed_time = environment_.limits.package_low_speed_time;
  std::string buffer;
  std::optional<std::uint64_t> total;
  auto head = http_.get_streaming(
      candidate.download_url, "application/octet-stream",
      [&total](const HttpHead& head) {
        // The status is turned into an error after the transfer has returned, from the head it
        // hands back.
        if (head.status < 200 || head.status > 299) return false;
        total = parse_content_length(head.header("Content-Length"));
        return true;
      },
      [&](std::string_view chunk) {
        buffer.append(chunk);
        // Passes the size of this chunk, not a running sum: two chunks of 16384 bytes are reported
        // as 16384 twice, and the callback adds them up.
        if (on_progress) on_progress(chunk.size(), total);
      },
      // A Content-Length that does not parse only means the total is unknown.
      HttpClient::BodyEnd::at_close, package_limits);
  if (!head) return fail(head.error());
  if (head->status < 200 || head->status > 299) {
    return fail("`Download request failed with status: " + std::to_string(head->status) + "`");
  }
  // Means that all bytes have arrived, not that they were accepted: download_and_install() checks
  // the signature after this call.
  if (on_complete) on_complete();
  return buffer;
}

Status Updater::install(const UpdateCandidate& candidate, std::string_view verified_package) const {
  const InstallRequest request{environment_.product_name, candidate.version.text(), candidate.signature,
                               settings_.install_mode, settings_.installer_args};
  return install_verified_package(verified_package, request, environment_.install, environment_.http.cancel);
}

Status Updater::download_and_install(const UpdateCandidate& candidate, const ProgressFn& on_progress,
                                     const CompleteFn& on_complete) {
  const std::string package = LUMARO_TRY(download(candidate, on_progress, on_complete));
  LUMARO_TRY(verify_minisign(package, settings_.pubkey, candidate.signature));
  return install(candidate, package);
}

}  // namespace lumaro
