// Helpers for the updater tests: running the real command-line tools (openssl, minisign,
// python3), a loopback HTTPS server with canned answers, Base64 and ZIP building.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumaro::testing {

// Runs a program (absolute path) with its output going to `log` (appended), and returns its
// exit status. Throws when it cannot be started.
int run_tool(const std::vector<std::string>& argv, const std::filesystem::path& log);

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, std::string_view text);

std::string base64(std::string_view bytes);
std::string unbase64(std::string_view text);

// A ZIP archive in memory holding the given (name, bytes) entries in order.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries);

// The first bytes of each kind of package, enough for the install step to tell them apart.
inline const std::string kDeb =
    std::string("!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n");
inline const std::string kExe = "MZ\x90\x00 installer";
inline const std::string kMsi = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 msi", 12);

// A test certificate authority and certificates it signed, made with the openssl tool.
struct TestPki {
  std::filesystem::path ca_cert;
  std::filesystem::path ca_key;
  // Creates an authority in `dir`.
  static TestPki create(const std::filesystem::path& dir, const std::string& name);
  // Issues a server certificate for `subject_alt_names` ("DNS:localhost,IP:127.0.0.1"); returns
  // the certificate and key paths.
  std::pair<std::filesystem::path, std::filesystem::path> issue(const std::string& name,
                                                                const std::string& subject_alt_names) const;
  std::filesystem::path dir;
};

// The loopback HTTPS server of https_server.py. Answers come from a routes file that the server
// reads on every request, so a test changes them by rewriting it; every request is appended to a
// request log as one JSON line.
class HttpsServer {
 public:
  HttpsServer(const std::filesystem::path& dir, const std::filesystem::path& cert,
              const std::filesystem::path& key);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path) const;  // https://localhost:{port}{path}

  struct Route {
    Route(int status_code, std::string body_text,
          std::vector<std::pair<std::string, std::string>> extra_headers = {}, bool send_own_length = true)
        : status(status_code),
          body(std::move(body_text)),
          headers(std::move(extra_headers)),
          send_length(send_own_length) {}
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool send_length;      // false: no Content-Length of the server's own
    bool chunked = false;  // the body in the chunked transfer coding, without a length
    // Above zero: the body one byte at a time, this long apart.
    std::chrono::milliseconds trickle{0};
  };
  void set_routes(const std::vector<std::pair<std::string, Route>>& routes);

  struct Request {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string header(std::string_view name) const;
  };
  std::vector<Request> requests() const;
  void clear_requests();

 private:
  std::filesystem::path routes_file_;
  std::filesystem::path requests_file_;
  std::filesystem::path body_dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The tunnelling proxy of tests/e2e/connect_proxy.py on loopback. Each request is logged.
class ConnectProxy {
 public:
  // `names`: "NAME=ADDRESS" entries the proxy resolves itself; `credentials`: "user:password" it
  // requires (407 without), empty for none.
  ConnectProxy(const std::filesystem::path& dir, std::vector<std::string> names = {},
               std::string credentials = {});
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // "http://[{credentials}@]127.0.0.1:{port}".
  std::string url(std::string_view credentials = {}) const;

  struct Request {
    std::string method;
    std::string target;       // "host:port"
    std::string credentials;  // as received, "" when none were sent
    int status = 0;
  };
  std::vector<Request> requests() const;

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A minisign key pair made with the real tool, and signatures made with it.
class MinisignKey {
 public:
  // Generates a key pair without a password in `dir`.
  MinisignKey(const std::filesystem::path& dir, const std::string& name);
  // The "pubkey" setting: Base64 of the whole public key file.
  std::string pubkey_setting() const;
  enum class Mode { prehashed, legacy };
  // The signature file text for `data`.
  std::string sign(std::string_view data, Mode mode = Mode::prehashed) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path pub_;
  std::filesystem::path sec_;
  std::string name_;
};

}  // namespace lumaro::testing
