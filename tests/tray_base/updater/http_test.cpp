// The check and the download against a real HTTPS server on loopback, with certificates from a
// test authority that only these clients trust, and packages signed by the real minisign tool.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <stop_token>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/tray_base/updater/tools.h"
#include "tray_base/updater/http_client.h"
#include "tray_base/updater/updater.h"

namespace lumaro {
namespace {

using testing::base64;
using testing::ConnectProxy;
using testing::HttpsServer;
using testing::MinisignKey;
using testing::TempDir;
using testing::TestPki;
using Route = HttpsServer::Route;
using namespace std::chrono_literals;

const std::string kDeb =
    std::string("!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n");

class RecordingRunner : public ProcessRunner {
 public:
  Result<ProcessOutcome> run(const std::vector<std::string>& argv, std::string_view input,
                             std::stop_token) override {
    calls.push_back(argv);
    inputs.emplace_back(input);
    return ProcessOutcome{};
  }
  std::vector<std::vector<std::string>> calls;
  std::vector<std::string> inputs;
};

// A loopback port that takes connections and never sends a byte.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("silent listener: cannot listen");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() {
    if (client_ >= 0) ::close(client_);
    ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // True once a client has connected, within `limit`.
  bool accept_within(std::chrono::milliseconds limit) {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(limit.count())) != 1) return false;
    client_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return client_ >= 0;
  }

 private:
  int fd_ = -1;
  int client_ = -1;
  int port_ = 0;
};

class UpdaterHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    pki_ = new TestPki(TestPki::create(dir_->path(), "trusted"));
    auto [cert, key] = pki_->issue("localhost", "DNS:localhost,IP:127.0.0.1");
    std::filesystem::create_directories(dir_->path() / "server");
    server_ = new HttpsServer(dir_->path() / "server", cert, key);
    key_ = new MinisignKey(dir_->path(), "release");
  }
  static void TearDownTestSuite() {
    delete key_;
    delete server_;
    delete pki_;
    delete dir_;
  }
  void SetUp() override {
    server_->set_routes({});
    server_->clear_requests();
  }

  UpdaterSettings settings(std::vector<std::string> endpoints) const {
    UpdaterSettings s;
    s.endpoints = std::move(endpoints);
    s.pubkey = key_->pubkey_setting();
    return s;
  }

  UpdaterEnvironment environment(std::string version = "1.2.3", InstallerKind kind = InstallerKind::deb) {
    UpdaterEnvironment env;
    env.current_version = std::move(version);
    env.target = {"linux", "x86_64", kind};
    env.product_name = "Lumaro Calendar";
    env.http.user_agent = updater_user_agent();
    env.http.ca_file_for_tests = pki_->ca_cert.string();
    env.install.runner = runner_;
    return env;
  }

  std::unique_ptr<Updater> make(std::vector<std::string> endpoints, std::string version = "1.2.3",
                                UpdateLimits limits = {}) {
    UpdaterEnvironment env = environment(std::move(version));
    env.limits = limits;
    auto updater = Updater::create(settings(std::move(endpoints)), std::move(env));
    if (!updater) throw std::runtime_error(updater.error());
    return std::move(*updater);
  }

  static std::string url(std::string_view path) { return server_->url(path); }

  // An updater whose requests go where `lookup` says.
  std::unique_ptr<Updater> make_via(ProxyLookup lookup, std::vector<std::string> endpoints) {
    UpdaterEnvironment env = environment();
    env.http.proxy = std::move(lookup);
    auto updater = Updater::create(settings(std::move(endpoints)), std::move(env));
    if (!updater) throw std::runtime_error(updater.error());
    return std::move(*updater);
  }

  static std::string manifest(const std::string& version, const std::string& package_url,
                              const std::string& sig) {
    return R"({"version": ")" + version + R"(", "platforms": {"linux-x86_64-deb": {"url": ")" + package_url +
           R"(", "signature": ")" + sig + R"("}}})";
  }

  static inline TempDir* dir_ = nullptr;
  static inline TestPki* pki_ = nullptr;
  static inline HttpsServer* server_ = nullptr;
  static inline MinisignKey* key_ = nullptr;
  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
};

TEST_F(UpdaterHttp, FindsANewerReleaseAndSendsTheHeaders) {
  server_->set_routes(
      {{"/linux/x86_64/1.2.3/deb/latest.json", {200, manifest("v1.3.0", url("/pkg.deb"), "c2ln")}}});
  auto updater = make({url("/{{target}}/%7B%7Barch%7D%7D/{{current_version}}/{{bundle_type}}/latest.json")});
  auto result = updater->check();
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(result->has_value());
  const UpdateCandidate& c = **result;
  EXPECT_EQ(c.current_version.text(), "1.2.3");
  EXPECT_EQ(c.version.text(), "1.3.0");
  EXPECT_EQ(c.download_url, url("/pkg.deb"));
  EXPECT_EQ(c.signature, "c2ln");
  EXPECT_EQ(c.installer_kind, InstallerKind::deb);
  EXPECT_EQ(c.raw_json, manifest("v1.3.0", url("/pkg.deb"), "c2ln"));

  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/linux/x86_64/1.2.3/deb/latest.json");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), updater_user_agent());
  EXPECT_TRUE(std::regex_match(updater_user_agent(), std::regex(R"(lumaro-updater/\d+\.\d+\.\d+)")))
      << updater_user_agent();
}

TEST_F(UpdaterHttp, NoContentEndsTheCheckAtOnce) {
  server_->set_routes({{"/a", {204, ""}}, {"/b", {200, manifest("9.0.0", url("/p"), "s")}}});
  auto result = make({url("/a"), url("/b")})->check();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(result->has_value());
  ASSERT_EQ(server_->requests().size(), 1u);
}

TEST_F(UpdaterHttp, EndpointOrderAndTheLastErrorRule) {
  const std::string good = manifest("2.0.0", url("/p"), "s");
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, Route>> routes;
    std::vector<std::string> endpoints;
    const char* error;         // nullptr: an update to 2.0.0
    const char* error_prefix;  // for texts of the HTTP client or the JSON reader
  } cases[] = {
      {"404 then 200", {{"/b", {200, good}}}, {"/a", "/b"}, nullptr, nullptr},
      {"500 then 200", {{"/a", {500, "oops"}}, {"/b", {200, good}}}, {"/a", "/b"}, nullptr, nullptr},
      {"malformed JSON then 200",
       {{"/a", {200, "{not json"}}, {"/b", {200, good}}},
       {"/a", "/b"},
       nullptr,
       nullptr},
      {"only non-success answers",
       {{"/a", {500, ""}}},
       {"/a", "/b"},
       "Could not fetch a valid release JSON from the remote",
       nullptr},
      {"a broken manifest is remembered past a later 404",
       {{"/a", {200, R"({"version": "2.0.0"})"}}},
       {"/a", "/b"},
       "the `url` field was not set on the updater response",
       nullptr},
      {"malformed JSON", {{"/a", {200, "{not json"}}}, {"/a"}, nullptr, "[json.exception.parse_error."},
      {"unreachable endpoint then 404",
       {},
       {"https://127.0.0.1:1/latest.json", "/a"},
       nullptr,
       "GET https://127.0.0.1:1/latest.json: "},
      {"unreachable endpoint then 200",
       {{"/b", {200, good}}},
       {"https://127.0.0.1:1/latest.json", "/b"},
       nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    server_->set_routes(c.routes);
    std::vector<std::string> endpoints;
    for (const auto& e : c.endpoints) endpoints.push_back(e.starts_with("/") ? url(e) : e);
    auto result = make(endpoints)->check();
    if (c.error == nullptr && c.error_prefix == nullptr) {
      ASSERT_TRUE(result.has_value()) << c.what << ": " << result.error();
      ASSERT_TRUE(result->has_value()) << c.what;
      EXPECT_EQ((*result)->version.text(), "2.0.0") << c.what;
    } else {
      ASSERT_FALSE(result.has_value()) << c.what;
      if (c.error) {
        EXPECT_EQ(result.error(), c.error) << c.what;
      }
      if (c.error_prefix) {
        EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << c.what << ": " << result.error();
      }
    }
  }
}

TEST_F(UpdaterHttp, ManifestRulesAndVersionOrder) {
  const std::string top = R"(, "url": ")" + url("/p") + R"(", "signature": "s"})";
  struct Case {
    std::string body;
    const char* running;
    const char* error;    // nullptr: no error
    const char* version;  // the update found, or nullptr for none
  } cases[] = {
      {R"({"version": "1.2.3")" + top, "1.2.3", nullptr, nullptr},
      {R"({"version": "1.2.2")" + top, "1.2.3", nullptr, nullptr},
      {R"({"version": "1.2.3-beta")" + top, "1.2.3", nullptr, nullptr},
      {R"({"version": "1.2.4-beta")" + top, "1.2.3", nullptr, "1.2.4-beta"},
      {R"({"version": "vv1.2.4")" + top, "1.2.3", nullptr, "1.2.4"},
      {R"({"name": "1.3.0")" + top, "1.2.3", nullptr, "1.3.0"},
      {R"({"name": "1.3.0", "version": "1.3.0")" + top, "1.2.3", "duplicate field `version`", nullptr},
      {R"({"notes": "x")" + top, "1.2.3", "missing field `version`", nullptr},
      {R"({"version": "1.3.0", "pub_date": "2024-05-01 10:00")" + top, "1.2.3",
       "invalid value for `pub_date`: expected `T` between date and time", nullptr},
      {R"({"version": "1.3.0", "signature": "s"})", "1.2.3",
       "the `url` field was not set on the updater response", nullptr},
      {R"({"version": "1.3.0", "url": "https://r.example/p"})", "1.2.3",
       "the `signature` field was not set on the updater response", nullptr},
      {R"({"version": "1.3.0", "platforms": {"linux-x86_64-rpm": {"url": "https://r.example/p", "signature": "s"}}})",
       "1.2.3",
       "None of the fallback platforms `[\"linux-x86_64-deb\", \"linux-x86_64\"]` were found in the response "
       "`platforms` object",
       nullptr},
      // An older release needs no package for this platform: there is nothing to choose.
      {R"({"version": "1.0.0", "platforms": {}})", "1.2.3", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    server_->set_routes({{"/latest.json", {200, c.body}}});
    auto result = make({url("/latest.json")}, c.running)->check();
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.body;
      EXPECT_EQ(result.error(), c.error) << c.body;
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.body << ": " << result.error();
    if (c.version) {
      ASSERT_TRUE(result->has_value()) << c.body;
      EXPECT_EQ((*result)->version.text(), c.version) << c.body;
    } else {
      EXPECT_FALSE(result->has_value()) << c.body;
    }
  }
}

TEST_F(UpdaterHttp, UntrustedOrMisnamedCertificatesAreRejected) {
  TempDir other_dir;
  auto untrusted_pki = TestPki::create(other_dir.path(), "untrusted");
  struct Case {
    const char* what;
    const TestPki& pki;
    const char* alt_names;
  } cases[] = {
      {"authority the client does not trust", untrusted_pki, "DNS:localhost,IP:127.0.0.1"},
      {"trusted authority, another host name", *pki_, "DNS:updates.example"},
  };
  for (const auto& c : cases) {
    auto [cert, key] = c.pki.issue(std::string("cert-") + std::to_string(&c - cases), c.alt_names);
    auto server_dir = other_dir / ("server-" + std::to_string(&c - cases));
    std::filesystem::create_directories(server_dir);
    HttpsServer other(server_dir, cert, key);
    other.set_routes({{"/latest.json", {200, manifest("9.0.0", url("/p"), "s")}}});
    auto result = make({other.url("/latest.json")})->check();
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_TRUE(result.error().starts_with("GET " + other.url("/latest.json") + ": "))
        << c.what << ": " << result.error();
    EXPECT_TRUE(other.requests().empty())
        << c.what << ": no request may reach a server that failed verification";
  }
}

TEST_F(UpdaterHttp, TheClientRefusesPlainHttpUnlessAllowed) {
  HttpOptions options;
  options.user_agent = updater_user_agent();
  auto refused = HttpClient(options).get("http://127.0.0.1:1/latest.json", "application/json");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("Protocol \"http\" not supported"), std::string::npos) << refused.error();

  options.allow_insecure_transport = true;
  auto allowed = HttpClient(options).get("http://127.0.0.1:1/latest.json", "application/json");
  ASSERT_FALSE(allowed.has_value());
  EXPECT_EQ(allowed.error().find("Protocol \"http\" not supported"), std::string::npos) << allowed.error();
}

TEST_F(UpdaterHttp, AStopEndsAHangingTransferPromptly) {
  using namespace std::chrono_literals;
  SilentListener silent;
  // The answer promises far more body than it sends, and the connection stays open.
  server_->set_routes({{"/half", {200, std::string(1024, 'x'), {{"Content-Length", "1048576"}}, false}}});
  struct Case {
    const char* what;
    std::string url;
    bool wait_for_body;  // false: wait for the connection
  } cases[] = {
      {"the host takes the connection and never starts TLS", silent.url("/latest.json"), false},
      {"the answer stops halfway through its body", url("/half"), true},
  };
  for (const auto& c : cases) {
    std::stop_source shutdown;
    HttpOptions options;
    options.user_agent = updater_user_agent();
    options.ca_file_for_tests = pki_->ca_cert.string();
    options.cancel = shutdown.get_token();
    std::promise<void> body_promise;
    std::future<void> body_arrived = body_promise.get_future();
    std::atomic<bool> body_seen{false};
    auto transfer = std::async(std::launch::async, [&] {
      return HttpClient(options).get_streaming(
          c.url, "application/json", [](const HttpHead&) { return true; },
          [&](std::string_view) {
            if (!body_seen.exchange(true)) body_promise.set_value();
          });
    });
    const bool under_way =
        c.wait_for_body ? body_arrived.wait_for(10s) == std::future_status::ready : silent.accept_within(10s);
    ASSERT_TRUE(under_way) << c.what;
    // Let libcurl settle into waiting for the next byte.
    std::this_thread::sleep_for(200ms);

    const auto stopped_at = std::chrono::steady_clock::now();
    shutdown.request_stop();  // from this thread; the transfer runs on its own
    // libcurl looks at the stop about once a second while nothing arrives.
    ASSERT_EQ(transfer.wait_for(5s), std::future_status::ready) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 5s) << c.what;
    auto result = transfer.get();
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), "GET " + c.url + ": cancelled") << c.what;
  }
}

TEST_F(UpdaterHttp, AfterTheStopNoEndpointIsAsked) {
  server_->set_routes({{"/a", {200, manifest("2.0.0", url("/p"), "s")}}});
  std::stop_source shutdown;
  shutdown.request_stop();
  UpdaterEnvironment env = environment();
  env.http.cancel = shutdown.get_token();
  auto updater = Updater::create(settings({url("/a"), url("/b")}), std::move(env));
  ASSERT_TRUE(updater.has_value()) << updater.error();
  auto checked = (*updater)->check();
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), "GET " + url("/a") + ": cancelled");
  UpdateCandidate candidate;
  candidate.download_url = url("/a");
  auto downloaded = (*updater)->download(candidate, {}, {});
  ASSERT_FALSE(downloaded.has_value());
  EXPECT_EQ(downloaded.error(), "GET " + url("/a") + ": cancelled");
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(UpdaterHttp, NoEndpointsMeansNoUpdater) {
  auto updater = Updater::create(settings({}), environment());
  ASSERT_FALSE(updater.has_value());
  EXPECT_EQ(updater.error(), "Updater does not have any endpoints set.");
}

TEST_F(UpdaterHttp, DownloadStatusLengthAndProgress) {
  const std::string body(1024, 'x');
  struct Case {
    const char* what;
    Route route;
    std::optional<std::uint64_t> total;
    const char* error;
  } cases[] = {
      {"exact length", {200, body}, 1024, nullptr},
      {"plus sign", {200, body, {{"Content-Length", "+1024"}}, false}, 1024, nullptr},
      {"not a number", {200, body, {{"Content-Length", "abc"}}, false}, std::nullopt, nullptr},
      {"no length", {200, body, {}, false}, std::nullopt, nullptr},
      {"not found", {404, "missing"}, std::nullopt, "`Download request failed with status: 404`"},
      {"server error", {503, ""}, std::nullopt, "`Download request failed with status: 503`"},
  };
  auto updater = make({url("/latest.json")});
  for (const auto& c : cases) {
    server_->set_routes({{"/pkg", c.route}});
    server_->clear_requests();
    UpdateCandidate candidate;
    candidate.download_url = url("/pkg");
    size_t progress_bytes = 0;
    int progress_calls = 0;
    int completions = 0;
    std::vector<std::optional<std::uint64_t>> totals;
    auto downloaded = updater->download(
        candidate,
        [&](size_t chunk, std::optional<std::uint64_t> total) {
          progress_bytes += chunk;
          ++progress_calls;
          totals.push_back(total);
        },
        [&] { ++completions; });
    auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u) << c.what;
    EXPECT_EQ(requests[0].header("Accept"), "application/octet-stream") << c.what;
    EXPECT_EQ(requests[0].header("User-Agent"), updater_user_agent()) << c.what;
    if (c.error) {
      ASSERT_FALSE(downloaded.has_value()) << c.what;
      EXPECT_EQ(downloaded.error(), c.error) << c.what;
      EXPECT_EQ(progress_calls, 0) << c.what;
      EXPECT_EQ(completions, 0) << c.what;
      continue;
    }
    ASSERT_TRUE(downloaded.has_value()) << c.what << ": " << downloaded.error();
    EXPECT_EQ(*downloaded, body) << c.what;
    EXPECT_EQ(progress_bytes, body.size()) << c.what;
    EXPECT_GE(progress_calls, 1) << c.what;
    for (const auto& total : totals) EXPECT_EQ(total, c.total) << c.what;
    EXPECT_EQ(completions, 1) << c.what;
  }
}

// The manifest is bounded at 1 MiB however the host frames the body: a manifest of exactly that
// size is read, one byte more is refused, and a length announced beyond it ends the transfer
// before the body (the 100 MB one would otherwise stall until the low-speed limit).
TEST_F(UpdaterHttp, ManifestSizeIsBoundedHoweverTheBodyIsFramed) {
  const std::string good = manifest("2.0.0", url("/p"), "s");
  const auto padded = [&good](std::uint64_t size) { return good + std::string(size - good.size(), ' '); };
  const std::string too_large = "GET " + url("/latest.json") + ": the release manifest is larger than 1 MiB";
  auto chunked = [](std::string body) {
    Route route(200, std::move(body), {}, false);
    route.chunked = true;
    return route;
  };
  struct Case {
    const char* what;
    Route route;
    bool found;
  } cases[] = {
      {"exactly the bound, with its length", {200, padded(kMaxManifestBytes)}, true},
      {"exactly the bound, chunked", chunked(padded(kMaxManifestBytes)), true},
      {"one byte more, with its length", {200, padded(kMaxManifestBytes + 1)}, false},
      {"one byte more, chunked", chunked(padded(kMaxManifestBytes + 1)), false},
      {"100 MB announced", {200, good, {{"Content-Length", "104857600"}}, false}, false},
      {"2 MiB without a length on a connection kept open",
       {200, padded(2 * kMaxManifestBytes), {}, false},
       false},
  };
  for (const auto& c : cases) {
    server_->set_routes({{"/latest.json", c.route}});
    auto result = make({url("/latest.json")})->check();
    if (c.found) {
      ASSERT_TRUE(result.has_value()) << c.what << ": " << result.error();
      ASSERT_TRUE(result->has_value()) << c.what;
      EXPECT_EQ((*result)->raw_json.size(), kMaxManifestBytes) << c.what;
    } else {
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(result.error(), too_large) << c.what;
    }
  }
}

// A deep document stops the reading at the first level past the bound, within the size bound and
// without exhausting the stack.
TEST_F(UpdaterHttp, ManifestNestingIsBounded) {
  const std::string members = R"("version": "2.0.0", "url": ")" + url("/p") + R"(", "signature": "s")";
  const auto with_extra = [&members](int arrays) {
    return "{" + members + R"(, "extra": )" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  std::string objects;
  for (int i = 0; i < 10000; ++i) objects += R"({"a":)";
  objects += "1" + std::string(10000, '}');
  const char* too_deep = "the release manifest is nested deeper than 32 levels";
  struct Case {
    const char* what;
    std::string body;
    const char* error;  // nullptr: the update is found
  } cases[] = {
      {"32 levels with the manifest's own", with_extra(31), nullptr},
      {"33 levels", with_extra(32), too_deep},
      {"10,000 nested objects", objects, too_deep},
      {"a megabyte of unclosed arrays", std::string(kMaxManifestBytes - 1, '['), too_deep},
  };
  for (const auto& c : cases) {
    server_->set_routes({{"/latest.json", {200, c.body}}});
    auto result = make({url("/latest.json")})->check();
    if (c.error == nullptr) {
      ASSERT_TRUE(result.has_value()) << c.what << ": " << result.error();
      EXPECT_TRUE(result->has_value()) << c.what;
    } else {
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(result.error(), c.error) << c.what;
    }
  }
}

// No more than the bound ever reaches memory: a larger announced length fails before the body, a
// body without a length at the byte past the bound. A refused status still reads as one.
TEST_F(UpdaterHttp, PackageSizeIsBounded) {
  constexpr std::uint64_t kSmall = 64 * 1024;
  UpdateLimits small;
  small.max_package_bytes = kSmall;
  Route chunked_past(200, std::string(kSmall + 1, 'p'), {}, false);
  chunked_past.chunked = true;
  struct Case {
    const char* what;
    UpdateLimits limits;
    Route route;
    const char* cause;  // nullptr: the package is downloaded
  } cases[] = {
      {"600 MiB announced",
       {},
       {200, kDeb, {{"Content-Length", "629145600"}}, false},
       "the package is larger than 512 MiB"},
      {"exactly the bound without a length", small, {200, std::string(kSmall, 'p'), {}, false}, nullptr},
      {"one byte past the bound without a length",
       small,
       {200, std::string(kSmall + 1, 'p'), {}, false},
       "the package is larger than 64 KiB"},
      {"one byte past the bound, chunked", small, chunked_past, "the package is larger than 64 KiB"},
      {"a refused answer announcing much",
       small,
       {404, "", {{"Content-Length", "629145600"}}, false},
       nullptr},
  };
  for (const auto& c : cases) {
    server_->set_routes({{"/pkg", c.route}});
    UpdateCandidate candidate;
    candidate.download_url = url("/pkg");
    std::uint64_t progress_bytes = 0;
    auto downloaded = make({url("/latest.json")}, "1.2.3", c.limits)
                          ->download(candidate, [&](size_t chunk, auto) { progress_bytes += chunk; }, {});
    if (c.route.status == 404) {
      ASSERT_FALSE(downloaded.has_value()) << c.what;
      EXPECT_EQ(downloaded.error(), "`Download request failed with status: 404`") << c.what;
    } else if (c.cause == nullptr) {
      ASSERT_TRUE(downloaded.has_value()) << c.what << ": " << downloaded.error();
      EXPECT_EQ(*downloaded, c.route.body) << c.what;
    } else {
      ASSERT_FALSE(downloaded.has_value()) << c.what;
      EXPECT_EQ(downloaded.error(), "GET " + url("/pkg") + ": " + c.cause) << c.what;
      EXPECT_LE(progress_bytes, c.limits.max_package_bytes) << c.what;
    }
  }
}

// A host that sends a byte now and then is given up on: the manifest after its time limit, the
// package once it stays below the low-speed limit. Small limits keep the test at a few seconds.
TEST_F(UpdaterHttp, TricklingHostsAreGivenUp) {
  UpdateLimits limits;
  limits.manifest_time_limit = 1s;
  limits.package_low_speed_bytes_per_second = 1024;
  limits.package_low_speed_time = 1s;
  Route manifest_route(200, manifest("2.0.0", url("/p"), "s"));
  manifest_route.trickle = 100ms;
  Route package_route(200, std::string(4096, 'p'));
  package_route.trickle = 50ms;
  server_->set_routes({{"/latest.json", manifest_route}, {"/pkg", package_route}});
  auto updater = make({url("/latest.json")}, "1.2.3", limits);

  struct Case {
    const char* what;
    std::function<Status()> run;
    std::string error_start;
  } cases[] = {
      {"manifest",
       [&]() -> Status {
         auto checked = updater->check();
         if (!checked) return fail(checked.error());
         return ok();
       },
       "GET " + url("/latest.json") + ": Operation timed out after "},
      {"package",
       [&]() -> Status {
         UpdateCandidate candidate;
         candidate.download_url = url("/pkg");
         auto downloaded = updater->download(candidate, {}, {});
         if (!downloaded) return fail(downloaded.error());
         return ok();
       },
       "GET " + url("/pkg") +
           ": Operation too slow. Less than 1024 bytes/sec transferred the last 1 seconds"},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    Status result = c.run();
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_TRUE(result.error().starts_with(c.error_start)) << c.what << ": " << result.error();
    // libcurl times the limits by its own clock, which may read a little behind this one.
    EXPECT_GE(took, 900ms) << c.what;
    EXPECT_LT(took, 5s) << c.what;
  }
}

TEST_F(UpdaterHttp, FollowsRedirectsOnCheckAndDownload) {
  const std::string body(300, 'p');
  server_->set_routes(
      {{"/releases/latest/download/latest.json", {302, "", {{"Location", url("/v1.3.0/latest.json")}}}},
       {"/v1.3.0/latest.json", {200, manifest("1.3.0", url("/releases/latest/download/pkg.deb"), "s")}},
       {"/releases/latest/download/pkg.deb", {302, "", {{"Location", "/v1.3.0/pkg.deb"}}}},
       {"/v1.3.0/pkg.deb", {200, body}}});
  auto updater = make({url("/releases/latest/download/latest.json")});
  auto checked = updater->check();
  ASSERT_TRUE(checked.has_value()) << checked.error();
  ASSERT_TRUE(checked->has_value());
  std::vector<std::optional<std::uint64_t>> totals;
  auto downloaded = updater->download(
      **checked, [&](size_t, std::optional<std::uint64_t> total) { totals.push_back(total); }, {});
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error();
  EXPECT_EQ(*downloaded, body);
  ASSERT_FALSE(totals.empty());
  EXPECT_EQ(totals.front(), 300u) << "the total is the final answer's, not the redirect's";
  EXPECT_EQ(server_->requests().size(), 4u);
}

TEST_F(UpdaterHttp, DownloadVerifyAndInstall) {
  server_->set_routes({{"/pkg.deb", {200, kDeb}}});
  auto updater = make({url("/latest.json")});
  UpdateCandidate candidate;
  candidate.version = *SemVer::parse("1.3.0");
  candidate.download_url = url("/pkg.deb");
  candidate.signature = base64(key_->sign(kDeb));
  auto status = updater->download_and_install(candidate, {}, {});
  ASSERT_TRUE(status.has_value()) << status.error();
  // The root helper gets the bytes on its input and the signature to check them again itself.
  ASSERT_EQ(runner_->calls.size(), 1u);
  EXPECT_EQ(runner_->calls[0],
            (std::vector<std::string>{"/usr/bin/pkexec", "/usr/libexec/lumaro-calendar/install-update",
                                      "--version", "1.3.0", "--signature", candidate.signature}));
  EXPECT_EQ(runner_->inputs[0], kDeb);
}

TEST_F(UpdaterHttp, NothingIsInstalledBeforeTheSignatureVerifies) {
  TempDir other_key_dir;
  MinisignKey other(other_key_dir.path(), "other");
  std::string tampered = kDeb;
  tampered.back() = '!';
  struct Case {
    const char* what;
    std::string served;
    std::string signature;
    const char* error;
  } cases[] = {
      {"signed with another key", kDeb, base64(other.sign(kDeb)),
       "The signature was created with a different key than the one provided"},
      {"tampered package", tampered, base64(key_->sign(kDeb)), "The signature verification failed"},
      {"legacy signature of a tampered package", tampered,
       base64(key_->sign(kDeb, MinisignKey::Mode::legacy)), "The signature verification failed"},
  };
  auto updater = make({url("/latest.json")});
  for (const auto& c : cases) {
    server_->set_routes({{"/pkg.deb", {200, c.served}}});
    UpdateCandidate candidate;
    candidate.version = *SemVer::parse("1.3.0");
    candidate.download_url = url("/pkg.deb");
    candidate.signature = c.signature;
    auto status = updater->download_and_install(candidate, {}, {});
    ASSERT_FALSE(status.has_value()) << c.what;
    EXPECT_EQ(status.error(), c.error) << c.what;
    EXPECT_TRUE(runner_->calls.empty()) << c.what;
  }
}

// Sets an environment variable for one scope, and puts back what was there.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The desktop's answer is what the transfer does: a direct connection, or a tunnel through the
// first proxy libcurl can use. libcurl's own reading of the proxy variables never applies: they
// name a dead proxy here, and exempt the server's name from any proxy.
TEST_F(UpdaterHttp, TheDesktopsProxyAnswerDecidesTheRoute) {
  ConnectProxy proxy(dir_->path() / "route-proxy");
  const std::string manifest_url = url("/latest.json");
  const std::string target = "localhost:" + std::to_string(server_->port());
  ScopedVariable https_proxy("https_proxy", "http://127.0.0.1:1");
  ScopedVariable upper_https_proxy("HTTPS_PROXY", "http://127.0.0.1:1");
  ScopedVariable no_proxy("no_proxy", "localhost,127.0.0.1");
  struct Case {
    const char* what;
    Result<std::vector<std::string>> answers;
    bool through_proxy;
    std::string error;  // empty: the check succeeds
  } cases[] = {
      {"direct", std::vector<std::string>{"direct://"}, false, ""},
      {"an http proxy", std::vector<std::string>{proxy.url()}, true, ""},
      {"first usable answer: an unusable one is passed over",
       std::vector<std::string>{"ftp://127.0.0.1:1", proxy.url(), "direct://"}, true, ""},
      {"first usable answer: direct before a proxy", std::vector<std::string>{"direct://", proxy.url()},
       false, ""},
      {"the resolver fails", fail(std::string("Proxy resolver not available")), false,
       "GET " + manifest_url + ": proxy: Proxy resolver not available"},
      {"nothing usable", std::vector<std::string>{"gopher://127.0.0.1:70"}, false,
       "GET " + manifest_url + ": proxy: none of these can be used: gopher://127.0.0.1:70"},
  };
  server_->set_routes({{"/latest.json", {200, manifest("1.2.3", url("/p"), "s")}}});
  for (const auto& c : cases) {
    server_->clear_requests();
    const size_t tunnels_before = proxy.requests().size();
    std::vector<std::string> asked;
    auto updater = make_via(
        [&](const std::string& for_url) {
          asked.push_back(for_url);
          return c.answers;
        },
        {manifest_url});
    auto checked = updater->check();
    EXPECT_EQ(asked, std::vector<std::string>{manifest_url}) << c.what;
    auto tunnels = proxy.requests();
    tunnels.erase(tunnels.begin(), tunnels.begin() + static_cast<std::ptrdiff_t>(tunnels_before));
    if (!c.error.empty()) {
      ASSERT_FALSE(checked.has_value()) << c.what;
      EXPECT_EQ(checked.error(), c.error) << c.what;
      EXPECT_TRUE(server_->requests().empty()) << c.what << ": nothing may leave without a route";
      EXPECT_TRUE(tunnels.empty()) << c.what;
      continue;
    }
    ASSERT_TRUE(checked.has_value()) << c.what << ": " << checked.error();
    EXPECT_EQ(server_->requests().size(), 1u) << c.what;
    if (c.through_proxy) {
      ASSERT_EQ(tunnels.size(), 1u) << c.what;
      EXPECT_EQ(tunnels[0].method, "CONNECT") << c.what;
      EXPECT_EQ(tunnels[0].target, target) << c.what;
    } else {
      EXPECT_TRUE(tunnels.empty()) << c.what;
    }
  }
}

// A redirect may lead to a host the desktop sends another way, so each hop asks for its own URL:
// here the first host goes through the proxy and the one it redirects to goes direct.
TEST_F(UpdaterHttp, EveryRedirectHopAsksForItsOwnProxy) {
  ConnectProxy proxy(dir_->path() / "hop-proxy");
  const std::string port = std::to_string(server_->port());
  const std::string first = "https://localhost:" + port + "/releases/latest/download/latest.json";
  const std::string second = "https://127.0.0.1:" + port + "/v1.3.0/latest.json";
  server_->set_routes({{"/releases/latest/download/latest.json", {302, "", {{"Location", second}}}},
                       {"/v1.3.0/latest.json", {200, manifest("1.3.0", url("/pkg.deb"), "s")}},
                       {"/loop", {302, "", {{"Location", "/loop"}}}}});
  std::vector<std::string> asked;
  auto updater = make_via(
      [&](const std::string& for_url) -> Result<std::vector<std::string>> {
        asked.push_back(for_url);
        if (for_url.starts_with("https://localhost:")) return std::vector<std::string>{proxy.url()};
        return std::vector<std::string>{"direct://"};
      },
      {first});
  auto checked = updater->check();
  ASSERT_TRUE(checked.has_value()) << checked.error();
  ASSERT_TRUE(checked->has_value());
  EXPECT_EQ((*checked)->version.text(), "1.3.0");
  EXPECT_EQ(asked, (std::vector<std::string>{first, second}));
  auto tunnels = proxy.requests();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].target, "localhost:" + port);
  EXPECT_EQ(server_->requests().size(), 2u);

  // The client follows redirects itself, to the same bound libcurl would keep.
  server_->clear_requests();
  asked.clear();
  auto looping = HttpClient([&] {
                   HttpOptions options = environment().http;
                   options.proxy = [&](const std::string& for_url) -> Result<std::vector<std::string>> {
                     asked.push_back(for_url);
                     return std::vector<std::string>{"direct://"};
                   };
                   return options;
                 }())
                     .get(url("/loop"), "application/json");
  ASSERT_FALSE(looping.has_value());
  EXPECT_EQ(looping.error(), "GET " + url("/loop") + ": Maximum (10) redirects followed");
  EXPECT_EQ(server_->requests().size(), 11u);
  EXPECT_EQ(asked.size(), 11u);
}

// The proxy only carries the TLS connection: the release host's certificate is checked as strictly
// as on a direct connection, and nothing reaches a host that fails the check.
TEST_F(UpdaterHttp, CertificatesAreCheckedAsStrictlyThroughTheProxy) {
  ConnectProxy proxy(dir_->path() / "tls-proxy", {"releases.example=127.0.0.1"});
  TempDir other_dir;
  auto untrusted = TestPki::create(other_dir.path(), "untrusted");
  const std::string port = std::to_string(server_->port());
  struct Case {
    const char* what;
    std::string endpoint;
    std::string ca_file;
    std::string target;
  } cases[] = {
      // The proxy maps the name to the server, whose certificate does not name it.
      {"a certificate for another name", "https://releases.example:" + port + "/latest.json",
       pki_->ca_cert.string(), "releases.example:" + port},
      {"an authority the client does not trust", url("/latest.json"), untrusted.ca_cert.string(),
       "localhost:" + port},
  };
  server_->set_routes({{"/latest.json", {200, manifest("9.0.0", url("/p"), "s")}}});
  for (const auto& c : cases) {
    server_->clear_requests();
    const size_t tunnels_before = proxy.requests().size();
    UpdaterEnvironment env = environment();
    env.http.ca_file_for_tests = c.ca_file;
    env.http.proxy = [&](const std::string&) { return Result<std::vector<std::string>>({proxy.url()}); };
    auto updater = Updater::create(settings({c.endpoint}), std::move(env));
    ASSERT_TRUE(updater.has_value()) << updater.error();
    auto checked = (*updater)->check();
    ASSERT_FALSE(checked.has_value()) << c.what;
    EXPECT_TRUE(checked.error().starts_with("GET " + c.endpoint + ": ")) << c.what << ": " << checked.error();
    auto tunnels = proxy.requests();
    ASSERT_EQ(tunnels.size(), tunnels_before + 1) << c.what << ": the tunnel was not asked for";
    EXPECT_EQ(tunnels.back().target, c.target) << c.what;
    EXPECT_EQ(tunnels.back().status, 200) << c.what;
    EXPECT_TRUE(server_->requests().empty())
        << c.what << ": no request may reach a server that failed verification";
  }
}

// A proxy's credentials go to the proxy, and nowhere else: no error text (which the log, the box
// and the page's status event all show) carries them, whatever failed.
TEST_F(UpdaterHttp, ProxyCredentialsReachTheProxyAndNoErrorText) {
  ConnectProxy proxy(dir_->path() / "auth-proxy", {}, "alice:s3cret;pw");
  server_->set_routes({{"/latest.json", {200, manifest("1.2.3", url("/p"), "s")}}});
  const std::string manifest_url = url("/latest.json");

  auto accepted = make_via(
                      [&](const std::string&) {
                        return Result<std::vector<std::string>>({proxy.url("alice:s3cret;pw")});
                      },
                      {manifest_url})
                      ->check();
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  ASSERT_FALSE(proxy.requests().empty());
  EXPECT_EQ(proxy.requests().back().credentials, "alice:s3cret;pw");

  struct Case {
    const char* what;
    Result<std::vector<std::string>> answers;
    std::string secret;
  } cases[] = {
      {"the proxy refuses the password", std::vector<std::string>{proxy.url("alice:wrong-s3cret")},
       "wrong-s3cret"},
      {"nothing listens at the proxy", std::vector<std::string>{"http://alice:s3cret@127.0.0.1:1"}, "s3cret"},
      {"the proxy's name does not resolve",
       std::vector<std::string>{"http://alice:s3cret@proxy.invalid:3128"}, "s3cret"},
      {"nothing usable", std::vector<std::string>{"ftp://alice:s3cret@127.0.0.1:21"}, "s3cret"},
      {"the resolver's own error names the proxy",
       fail(std::string("cannot use http://alice:s3cret@proxy.corp:3128 from here")), "s3cret"},
  };
  for (const auto& c : cases) {
    auto checked = make_via([&](const std::string&) { return c.answers; }, {manifest_url})->check();
    ASSERT_FALSE(checked.has_value()) << c.what;
    EXPECT_TRUE(checked.error().starts_with("GET " + manifest_url + ": "))
        << c.what << ": " << checked.error();
    EXPECT_EQ(checked.error().find(c.secret), std::string::npos) << c.what << ": " << checked.error();
    EXPECT_EQ(checked.error().find("alice"), std::string::npos) << c.what << ": " << checked.error();
  }
}

}  // namespace
}  // namespace lumaro
