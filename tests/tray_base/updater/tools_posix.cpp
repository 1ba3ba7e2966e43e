// The helpers that run the real tools (openssl, minisign, python3): Linux only.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <tuple>

#include "base/spawn.h"
#include "tests/tray_base/updater/tools.h"

// POSIX leaves this declaration to the program. Both spawns below pass it on, so the tools run
// with the test's own environment.
extern char** environ;

namespace lumaro::testing {

// Waits for the tool to end, so its output files are complete on return. A tool ended by a signal
// has no exit status and gives -1, which callers treat like any other nonzero result.
int run_tool(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  SpawnFileActions fa;
  // The child carries out these actions in the order they are added. Standard input is empty, so a
  // tool that asks a question reads end of file instead of hanging the test.
  posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa.actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  // Has to follow the open of standard output: it copies that descriptor, so errors land in the
  // same log, which callers quote when a tool fails.
  posix_spawn_file_actions_adddup2(&fa.actions, STDOUT_FILENO, STDERR_FILENO);
  auto args = c_strings(argv);
  pid_t pid;
  // posix_spawn does not search PATH, hence the absolute path in argv[0]. It returns the error
  // number rather than setting errno.
  if (int e = posix_spawn(&pid, argv[0].c_str(), &fa.actions, nullptr, args.data(), environ); e != 0) {
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(e));
  }
  int status = 0;
  // A signal to the test process can interrupt the wait; only then is it repeated.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Makes a self-signed authority that is valid for two days. The directory must exist already,
// since the key, the certificate and the log are written straight into it. The name "a" gives
// a-ca.pem and a-ca.key, apart from the a.pem and a.key that issue("a", ...) would write.
TestPki TestPki::create(const std::filesystem::path& dir, const std::string& name) {
  TestPki pki;
  pki.dir = dir;
  pki.ca_cert = dir / (name + "-ca.pem");
  pki.ca_key = dir / (name + "-ca.key");
  // -nodes leaves the key without a passphrase, so issue() can sign with it unattended. The two
  // extensions mark the certificate as an authority that may sign others; clients that check them
  // would refuse the chain without.
  int rc = run_tool({LUMARO_OPENSSL,
                     "req",
                     "-x509",
                     "-newkey",
                     "ec",
                     "-pkeyopt",
                     "ec_paramgen_curve:prime256v1",
                     "-nodes",
                     "-keyout",
                     pki.ca_key.string(),
                     "-out",
                     pki.ca_cert.string(),
                     "-days",
                     "2",
                     "-subj",
                     "/CN=" + name + " test authority",
                     "-addext",
                     "basicConstraints=critical,CA:TRUE",
                     "-addext",
                     "keyUsage=critical,keyCertSign,cRLSign"},
                    dir / "openssl.log");
  if (rc != 0)
    throw std::runtime_error("openssl could not create the test authority: " +
                             read_text(dir / "openssl.log"));
  return pki;
}

// Works in two steps: a new key with a signing request, then the authority's signature over that
// request. The second step runs only if the first succeeded, and one check of rc afterwards covers
// both.
std::pair<std::filesystem::path, std::filesystem::path> TestPki::issue(
    const std::string& name, const std::string& subject_alt_names) const {
  auto key = dir / (name + ".key");
  auto csr = dir / (name + ".csr");
  auto cert = dir / (name + ".pem");
  auto ext = dir / (name + ".ext");
  write_text(ext,
             "subjectAltName=" + subject_alt_names +
                 "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
  auto log = dir / "openssl.log";
  int rc = run_tool({LUMARO_OPENSSL, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-keyout", key.string(), "-out", csr.string(), "-subj", "/CN=" + name},
                    log);
  if (rc == 0) {
    rc = run_tool(
        {LUMARO_OPENSSL, "x509", "-req", "-in", csr.string(), "-CA", ca_cert.string(), "-CAkey",
         ca_key.string(), "-CAcreateserial", "-out", cert.string(), "-days", "2", "-extfile", ext.string()},
        log);
  }
  if (rc != 0) throw std::runtime_error("openssl could not issue a certificate: " + read_text(log));
  return {cert, key};
}

namespace {

// Starts a Python server script that prints its port on its first line of output; returns its
// process id and the port.
std::pair<pid_t, int> start_server(const std::vector<std::string>& argv) {
  // The child writes its port into out[1] and this process reads it from out[0]. argv needs at
  // least two elements, as the messages name the script by argv[1].
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  SpawnFileActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa.actions, out[0]);
  posix_spawn_file_actions_addclose(&fa.actions, out[1]);
  auto args = c_strings(argv);
  pid_t pid = -1;
  int e = posix_spawn(&pid, argv[0].c_str(), &fa.actions, nullptr, args.data(), environ);
  // The parent's copy of the write end must be closed before reading. While it stayed open, a
  // script that died without printing would never cause an end of file, and the loop below would
  // block for ever.
  close(out[1]);
  if (e != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start " + argv[1] + ": " + std::strerror(e));
  }
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  // An empty line means that the script ended or printed nothing before the newline; it becomes
  // port 0, which is reported as a failure.
  const int port = line.empty() ? 0 : std::stoi(line);
  if (port == 0) throw std::runtime_error(argv[1] + " did not report its port");
  return {pid, port};
}

void stop_server(pid_t pid) {
  // kill() gives 0 and -1 a wider meaning (the process group, and every process it may signal), so
  // the initial pid_ of -1 must not reach it.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status;
  // Reaps the child, so no zombie is left and the server is gone when the destructor returns.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

HttpsServer::HttpsServer(const std::filesystem::path& dir, const std::filesystem::path& cert,
                         const std::filesystem::path& key)
    : routes_file_(dir / "routes.json"), requests_file_(dir / "requests.jsonl"), body_dir_(dir / "bodies") {
  // Creates dir as well, as the parent of bodies, so the two files below can be written. They
  // exist before the server starts, and requests() can read the log even if no request ever came.
  std::filesystem::create_directories(body_dir_);
  write_text(routes_file_, "{}");
  write_text(requests_file_, "");
  std::tie(pid_, port_) = start_server({LUMARO_PYTHON3, LUMARO_HTTPS_SERVER_SCRIPT, cert.string(),
                                        key.string(), routes_file_.string(), requests_file_.string()});
}

HttpsServer::~HttpsServer() { stop_server(pid_); }

ConnectProxy::ConnectProxy(const std::filesystem::path& dir, std::vector<std::string> names,
                           std::string credentials)
    : log_(dir / "proxy.jsonl") {
  std::filesystem::create_directories(dir);
  write_text(log_, "");
  std::vector<std::string> argv{LUMARO_PYTHON3, LUMARO_CONNECT_PROXY_SCRIPT, "--log", log_.string()};
  // Each name becomes its own pair of arguments: {"a=1", "b=2"} gives --map a=1 --map b=2.
  for (auto& name : names) argv.insert(argv.end(), {"--map", std::move(name)});
  if (!credentials.empty()) argv.insert(argv.end(), {"--auth", std::move(credentials)});
  std::tie(pid_, port_) = start_server(argv);
}

ConnectProxy::~ConnectProxy() { stop_server(pid_); }

// Uses the credentials passed in, not those the proxy was started with, so a test can also present
// wrong ones or none.
std::string ConnectProxy::url(std::string_view credentials) const {
  std::string at = credentials.empty() ? "" : std::string(credentials) + "@";
  return "http://" + at + "127.0.0.1:" + std::to_string(port_);
}

std::vector<ConnectProxy::Request> ConnectProxy::requests() const {
  std::vector<Request> out;
  std::istringstream lines(read_text(log_));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    auto json = nlohmann::json::parse(line);
    Request r;
    r.method = json["method"].get<std::string>();
    r.target = json["target"].get<std::string>();
    // A request without credentials has no string here, and the field keeps its empty default.
    if (json["credentials"].is_string()) r.credentials = json["credentials"].get<std::string>();
    r.status = json["status"].get<int>();
    out.push_back(std::move(r));
  }
  return out;
}

std::string HttpsServer::url(std::string_view path) const {
  return "https://localhost:" + std::to_string(port_) + std::string(path);
}

void HttpsServer::set_routes(const std::vector<std::pair<std::string, Route>>& routes) {
  nlohmann::json json = nlohmann::json::object();
  int n = 0;
  for (const auto& [path, route] : routes) {
    // Bodies go into files of their own, body0, body1 and so on, and the routes refer to them by
    // path; the bytes therefore need not be valid JSON text.
    auto body_file = body_dir_ / ("body" + std::to_string(n++));
    write_text(body_file, route.body);
    nlohmann::json headers = nlohmann::json::array();
    // Each header is stored as a [name, value] array rather than an object key, which keeps their
    // order and any repeated names.
    for (const auto& [name, value] : route.headers) headers.push_back({name, value});
    json[path] = {{"status", route.status},
                  {"headers", headers},
                  {"body_file", body_file.string()},
                  {"send_length", route.send_length},
                  {"chunked", route.chunked},
                  {"trickle_seconds", static_cast<double>(route.trickle.count()) / 1000.0}};
  }
  // Written whole and renamed, so the server never reads half a file.
  auto tmp = routes_file_;
  tmp += ".tmp";
  write_text(tmp, json.dump());
  std::filesystem::rename(tmp, routes_file_);
}

std::string HttpsServer::Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // HTTP header names ignore case. The sizes are compared first, because strncasecmp over
    // name.size() characters alone would accept "Content-Type" for "Content". The first match
    // wins, and a missing header reads the same as an empty one.
    if (k.size() == name.size() && strncasecmp(k.c_str(), name.data(), name.size()) == 0) return v;
  }
  return {};
}

std::vector<HttpsServer::Request> HttpsServer::requests() const {
  std::vector<Request> out;
  std::istringstream lines(read_text(requests_file_));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    auto json = nlohmann::json::parse(line);
    Request r;
    r.path = json["path"].get<std::string>();
    for (const auto& h : json["headers"])
      r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    out.push_back(std::move(r));
  }
  return out;
}

// Empties the log instead of deleting it, so requests() can still open it.
void HttpsServer::clear_requests() { write_text(requests_file_, ""); }

MinisignKey::MinisignKey(const std::filesystem::path& dir, const std::string& name)
    : dir_(dir), pub_(dir / (name + ".pub")), sec_(dir / (name + ".key")), name_(name) {
  // -W makes a key without a password, which lets sign() run with no input; -f overwrites a pair
  // of the same name.
  int rc = run_tool({LUMARO_MINISIGN, "-G", "-f", "-W", "-p", pub_.string(), "-s", sec_.string()},
                    dir / "minisign.log");
  if (rc != 0) throw std::runtime_error("minisign -G failed: " + read_text(dir / "minisign.log"));
}

std::string MinisignKey::pubkey_setting() const { return base64(read_text(pub_)); }

std::string MinisignKey::sign(std::string_view data, Mode mode) const {
  // Shared by all keys, so every call gets a fresh file: a key named "k" might write k-data-0 and
  // k-data-0.minisig, then k-data-1.
  static int counter = 0;
  auto file = dir_ / (name_ + "-data-" + std::to_string(counter++));
  write_text(file, data);
  auto sig = file;
  sig += ".minisig";
  std::vector<std::string> argv{LUMARO_MINISIGN, "-S"};
  if (mode == Mode::legacy) argv.push_back("-l");
  argv.insert(argv.end(), {"-s", sec_.string(), "-x", sig.string(), "-m", file.string()});
  int rc = run_tool(argv, dir_ / "minisign.log");
  if (rc != 0) throw std::runtime_error("minisign -S failed: " + read_text(dir_ / "minisign.log"));
  return read_text(sig);
}

}  // namespace lumaro::testing
