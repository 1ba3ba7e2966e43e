// How much the release host may send and how long it may take. The host is trusted for nothing
// before the signature has verified, so a broken or hostile one must make the updater fail within
// bounded time and memory instead of holding its thread or filling the memory.
#pragma once

#include <chrono>
#include <cstdint>

namespace lumaro {

// A release manifest is a few hundred bytes; a thousand times that still leaves room for long notes.
inline constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{1} << 20;  // 1 MiB
// The manifest is small, so a minute is plenty on any line that can download the package at all.
inline constexpr std::chrono::milliseconds kManifestTimeLimit = std::chrono::seconds(60);
// The manifest is three levels deep; anything far deeper is not one.
inline constexpr int kMaxManifestDepth = 32;
// The package is held in memory until its signature has verified.
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{512} << 20;  // 512 MiB
// A package may take long on a slow line, so there is no limit on the whole transfer; a host that
// sends less than this for that long is given up on.
inline constexpr long kPackageLowSpeedBytesPerSecond = 1024;
inline constexpr std::chrono::seconds kPackageLowSpeedTime{60};

// The bounds one updater applies: the constants above unless a test chooses small ones.
struct UpdateLimits {
  std::uint64_t max_manifest_bytes = kMaxManifestBytes;
  std::chrono::milliseconds manifest_time_limit = kManifestTimeLimit;
  std::uint64_t max_package_bytes = kMaxPackageBytes;
  long package_low_speed_bytes_per_second = kPackageLowSpeedBytesPerSecond;
  std::chrono::seconds package_low_speed_time = kPackageLowSpeedTime;
};

}  // namespace lumaro
