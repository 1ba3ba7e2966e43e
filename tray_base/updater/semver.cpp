/*
 * Turns version text into three numbers plus two identifier lists, and orders such versions.
 * Parsing peels the text from the right: build metadata goes first, then the pre-release, and what
 * remains must be exactly three numbers. The first part that breaks a rule ends the parse with an
 * error naming it. Identifiers stay as text, so their numbers have no size limit and are compared
 * by digits, not converted.
 */
#include "tray_base/updater/semver.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace lumaro {

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

Result<std::uint64_t> parse_number(std::string_view part, std::string_view what) {
  if (!is_digits(part))
    return fail("invalid " + std::string(what) + " version number `" + std::string(part) + "`");
  // The size test lets a lone "0" through while "08" is refused.
  if (part.size() > 1 && part[0] == '0') {
    return fail("leading zero in " + std::string(what) + " version number `" + std::string(part) + "`");
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // Only digits reach this point, so a failure means the value exceeds 64 bits:
  // 18446744073709551615 parses, 18446744073709551616 does not.
  if (ec != std::errc() || end != part.data() + part.size()) {
    return fail(std::string(what) + " version number `" + std::string(part) + "` is too large");
  }
  return value;
}

// Splits "a.b.c" into identifiers, checking each one's characters. Pre-release numbers may not
// carry leading zeros; build identifiers may.
Result<std::vector<std::string>> parse_identifiers(std::string_view text, std::string_view what,
                                                   bool numbers_without_leading_zeros) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view id =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches "a..b", a trailing dot and a bare "-" or "+" with nothing after it. After a trailing
    // dot, `start` equals the text's length, which substr accepts and answers with an empty view.
    if (id.empty()) return fail("empty identifier in " + std::string(what));
    if (!std::all_of(id.begin(), id.end(), is_identifier_char)) {
      return fail("invalid character in " + std::string(what) + " identifier `" + std::string(id) + "`");
    }
    if (numbers_without_leading_zeros && is_digits(id) && id.size() > 1 && id[0] == '0') {
      return fail("leading zero in " + std::string(what) + " identifier `" + std::string(id) + "`");
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool a_num = is_digits(a), b_num = is_digits(b);
  if (a_num && b_num) {
    // Numbers of any length: drop leading zeros (build metadata may have them), then the longer
    // is the larger; equal values fall back to the text so the order stays total.
    std::string_view as = a, bs = b;
    while (as.size() > 1 && as[0] == '0') as.remove_prefix(1);
    while (bs.size() > 1 && bs[0] == '0') bs.remove_prefix(1);
    // With leading zeros gone, more digits means a larger number, so "9" sorts below "10" although
    // its text sorts above.
    if (auto c = as.size() <=> bs.size(); c != 0) return c;
    if (auto c = as <=> bs; c != 0) return c;
    // Reached for "01" against "1": the text puts "01" first, so two different spellings never
    // compare equal.
    return a <=> b;
  }
  if (a_num) return std::strong_ordering::less;
  if (b_num) return std::strong_ordering::greater;
  return a <=> b;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // All shared positions are equal, so the shorter list comes first: "rc" before "rc.1".
  return a.size() <=> b.size();
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  if (text.empty()) return fail("empty version text");
  SemVer v;
  std::string_view core = text;
  // The plus must be cut off before the dash is looked for, because build metadata may itself
  // contain dashes: "1.0.0+a-b" has no pre-release.
  if (size_t plus = core.find('+'); plus != std::string_view::npos) {
    v.build = LUMARO_TRY(parse_identifiers(core.substr(plus + 1), "build metadata", false));
    core = core.substr(0, plus);
  }
  // Only the first dash separates; later ones belong to the identifiers, so "1.0.0-rc-1" yields
  // the single identifier "rc-1".
  if (size_t dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = LUMARO_TRY(parse_identifiers(core.substr(dash + 1), "pre-release", true));
    core = core.substr(0, dash);
  }
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  const char* names[] = {"major", "minor", "patch"};
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    size_t dot = core.find('.', start);
    bool last = i == 2;
    if (last != (dot == std::string_view::npos)) {
      return fail("expected major.minor.patch in `" + std::string(text) + "`");
    }
    std::string_view part = core.substr(start, last ? std::string_view::npos : dot - start);
    *fields[i] = LUMARO_TRY(parse_number(part, names[i]));
    start = last ? core.size() : dot + 1;
  }
  return v;
}

// Gives back exactly the text that was parsed, since numbers with leading zeros are refused and
// identifiers are kept as written.
std::string SemVer::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + join(pre, ".");
  if (!build.empty()) out += "+" + join(build, ".");
  return out;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above every pre-release of the same numbers.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  // Here both pre-release lists are empty or both are filled; the list comparison alone would rank
  // an empty one lowest.
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  return compare_identifiers(a.build, b.build);
}

}  // namespace lumaro
