// Semantic versions (major.minor.patch, optional pre-release and build parts) and their order.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace lumaro {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated pre-release identifiers, empty for a release
  std::vector<std::string> build;  // dot-separated build identifiers

  // Parses the strict form: no leading "v", no surrounding blanks, no leading zeros in numbers.
  static Result<SemVer> parse(std::string_view text);

  std::string text() const;

  // Major, minor, patch; then a release above its pre-releases, pre-release identifiers in
  // order (numbers numerically and below words, words by bytes, a shorter list first); then build
  // metadata the same way, no metadata first. Versions that differ only in build metadata are
  // therefore ordered, so an update is offered only when the text really names a later build.
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

}  // namespace lumaro
