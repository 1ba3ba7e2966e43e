// A parsed absolute URL (libcurl's URL parser underneath). Only what the program asks of a URL is
// offered: its parts, a copy with another host, and its text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lumaro {

class Url {
 public:
  // Parses an absolute URL with a scheme. Returns nothing for anything else, including
  // "about:blank" and other URLs without an authority.
  static std::optional<Url> parse(std::string_view text);

  Url(const Url& other);
  Url& operator=(const Url& other);
  Url(Url&&) noexcept;
  Url& operator=(Url&&) noexcept;
  ~Url();

  std::string scheme() const;
  // The host as written in the URL; empty when absent.
  std::string host() const;
  // The path as written, without query or fragment; "/" when the URL has no path.
  std::string path() const;
  std::string query() const;     // without the '?'
  std::string fragment() const;  // without the '#'
  std::string text() const;

  // A copy with the host replaced, or nothing when the host is not a valid host name.
  std::optional<Url> with_host(std::string_view host) const;

  friend bool operator==(const Url& a, const Url& b) { return a.text() == b.text(); }

 private:
  struct Handle;
  explicit Url(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// Lower-cases ASCII letters only (host names and cookie domains are compared this way).
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// Removes every leading '.'.
std::string_view strip_leading_dots(std::string_view text);

}  // namespace lumaro
