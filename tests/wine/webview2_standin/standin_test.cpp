// The stand-in runtime as a program sees it: loaded like the real loader, driven through the SDK's
// C++ interfaces (so its C vtables are checked against the layout the program uses), against a
// small HTTP server of the test's own on the loopback address.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/win/com.h"

// The interfaces this test uses that the program does not (shell/win/webview2_compat.h has the rest).
__CRT_UUID_DECL(ICoreWebView2SourceChangedEventHandler, 0x3c067f9f, 0x5388, 0x4772, 0x8b, 0x48, 0x79, 0xf7,
                0xef, 0x1a, 0xb3, 0x7c)

namespace {

using lumaro::shell::win::callback;
using Microsoft::WRL::ComPtr;

// Takes ownership of a string the runtime handed out and frees it, so the caller must not use the
// pointer again. Null gives an empty string. Each wide character is cut to one char, which keeps
// ASCII text whole and nothing beyond it.
std::string narrow(LPWSTR text) {
  std::string out;
  for (const wchar_t* p = text; p && *p; ++p) out += static_cast<char>(*p);
  CoTaskMemFree(text);
  return out;
}
// Turns each byte into one wide character, with no UTF-8 decoding, so it is meant for ASCII text
// such as this test's addresses.
std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Answers each connection once, by path, and keeps what it was asked.
class Server {
 public:
  // One request as it was parsed; cookie and body stay empty when the request carried none.
  struct Seen {
    std::string method, path, cookie, body;
  };
  // The port is left at zero for bind, so the system picks a free one and getsockname reads it
  // back for url(). The thread starts last, once the listener is ready and every member it uses
  // has been constructed.
  Server() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    listen(listener_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  // Closing the listener is what makes the blocked accept fail and serve() return. Joining first
  // would wait forever.
  ~Server() {
    closesocket(listener_);
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy made under the lock, since the server's thread may be adding a request
  // meanwhile.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // Runs on the server's own thread and handles one connection at a time; others wait in the
  // listen queue. It ends when accept fails, which the destructor brings about.
  void serve() {
    for (;;) {
      SOCKET client = accept(listener_, nullptr, nullptr);
      if (client == INVALID_SOCKET) return;
      std::string request;
      char buffer[4096];
      size_t header_end = std::string::npos;
      // The headers may arrive in several pieces, so reading goes on until the blank line that
      // ends them. The last piece may already hold the start of the body. If the client hangs up
      // first, header_end stays npos and the body steps below are skipped.
      while (header_end == std::string::npos) {
        const int got = recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, got);
        header_end = request.find("\r\n\r\n");
      }
      Seen seen;
      seen.method = request.substr(0, request.find(' '));
      const size_t path_start = request.find(' ') + 1;
      seen.path = request.substr(path_start, request.find(' ', path_start) - path_start);
      // Finds a header by its exact spelling, case included, and gives an empty string when it is
      // absent. The 4 counts the line break before the name and the colon and space after it: for
      // "Cookie" the value starts 6 + 4 = 10 characters past the match.
      const auto header = [&](const std::string& name) {
        const size_t at = request.find("\r\n" + name + ": ");
        if (at == std::string::npos) return std::string();
        const size_t start = at + name.size() + 4;
        return request.substr(start, request.find("\r\n", start) - start);
      };
      seen.cookie = header("Cookie");
      // Without a Content-Length the text is empty, atoi gives 0, and no body is waited for.
      const size_t length = std::atoi(header("Content-Length").c_str());
      // The whole request is the headers, the 4 characters of the blank line and the body. With
      // header_end at 100 and a length of 20, reading goes on until 124 characters are in.
      while (header_end != std::string::npos && request.size() < header_end + 4 + length) {
        const int got = recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, got);
      }
      if (header_end != std::string::npos) seen.body = request.substr(header_end + 4);
      {
        // The request is recorded before the answer is sent, so a test that has seen its
        // navigation complete also finds the request in seen().
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
      }
      // A path not named below gets this plain 200 page, and so does "/page".
      std::string status = "200 OK", extra, body = "<p>page</p>";
      if (seen.path == "/redirect") {
        status = "302 Found";
        // The cookie names no Path, so it takes the directory of "/redirect", which is "/", and
        // therefore also applies to "/page".
        extra = "Location: /page\r\nSet-Cookie: hop=1; Max-Age=600\r\n";
      } else if (seen.path == "/missing") {
        status = "404 Not Found";
      } else if (seen.path == "/cookies") {
        extra =
            "Set-Cookie: kept=1; Path=/\r\n"
            "Set-Cookie: elsewhere=1; Domain=other.test\r\n"
            "Set-Cookie: insecure=1; Secure\r\n"
            "Set-Cookie: cross=1; SameSite=None\r\n"
            "Set-Cookie: gone=1; Max-Age=0\r\n"
            "Set-Cookie: deep=1; Path=/sub\r\n";
      }
      // Each answer closes its connection, so the next request arrives on a new one and passes
      // through accept again.
      const std::string answer =
          "HTTP/1.1 " + status + "\r\n" + extra +
          "Content-Type: text/html\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n\r\n" + body;
      send(client, answer.data(), static_cast<int>(answer.size()), 0);
      shutdown(client, SD_SEND);
      closesocket(client);
    }
  }
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::thread thread_;
  // Guards seen_, which the server's thread fills while the test's thread reads it.
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// How the last navigation ended. The -1 means that no HTTP status was ever read, which differs
// from the 0 reported by a navigation that got no HTTP answer.
struct Completed {
  bool done = false, success = false;
  int http_status = -1;
  COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
};

// Gives each test its own environment, controller and view, with the handler that fills completed_
// already in place. The tests and the runtime's callbacks share one thread, so callbacks run only
// while pump() dispatches messages, and the members they write need no lock.
class StandIn : public testing::Test {
 protected:
  void SetUp() override {
    // WebView2 needs a single-threaded apartment whose thread runs a message loop; pump() supplies
    // the loop.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    loader_ = LoadLibraryW(L"WebView2Loader.dll");
    ASSERT_NE(loader_, nullptr);
    using Create = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                            ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
    auto create = reinterpret_cast<Create>(
        reinterpret_cast<void*>(GetProcAddress(loader_, "CreateCoreWebView2EnvironmentWithOptions")));
    ASSERT_NE(create, nullptr);
    // STATIC is a window class the system already provides, so none has to be registered. The
    // window is never shown; it only serves as the controller's parent.
    window_ = CreateWindowExW(0, L"STATIC", L"standin", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr, nullptr,
                              nullptr, nullptr);
    ASSERT_NE(window_, nullptr);
    bool called = false;
    ASSERT_EQ(create(nullptr, nullptr, nullptr,
                     callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
                         [&](HRESULT result, ICoreWebView2Environment* environment) {
                           called = true;
                           EXPECT_EQ(result, S_OK);
                           // The assignment takes a reference of its own, which keeps the
                           // environment alive after the callback returns.
                           environment_ = environment;
                           return S_OK;
                         })
                         .Get()),
              S_OK);
    EXPECT_FALSE(called) << "the environment must come later, from the message loop";
    // The callback writes to the local `called`, so it has to run before SetUp returns. This wait
    // sees to that.
    ASSERT_TRUE(pump([&] { return environment_ != nullptr; }));
    ASSERT_EQ(environment_->CreateCoreWebView2Controller(
                  window_, callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                               [&](HRESULT result, ICoreWebView2Controller* controller) {
                                 EXPECT_EQ(result, S_OK);
                                 controller_ = controller;
                                 return S_OK;
                               })
                               .Get()),
              S_OK);
    ASSERT_TRUE(pump([&] { return controller_ != nullptr; }));
    ASSERT_EQ(controller_->get_CoreWebView2(&view_), S_OK);
    EventRegistrationToken token;
    // Registered once here for the whole test, so a test only has to watch completed_ and events_.
    // Being the first handler added, it runs before any that a test adds for the same event.
    view_->add_NavigationCompleted(
        callback<ICoreWebView2NavigationCompletedEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
              BOOL success = FALSE;
              args->get_IsSuccess(&success);
              completed_.success = success != FALSE;
              args->get_WebErrorStatus(&completed_.status);
              // The HTTP status belongs to the newer version of the arguments. If that interface
              // is not answered, http_status keeps its -1 and a test that compares it fails.
              ComPtr<ICoreWebView2NavigationCompletedEventArgs2> args2;
              if (SUCCEEDED(args->QueryInterface(IID_PPV_ARGS(&args2))))
                args2->get_HttpStatusCode(&completed_.http_status);
              completed_.done = true;
              events_.push_back("NavigationCompleted");
              return S_OK;
            })
            .Get(),
        &token);
  }
  // This runs even when an ASSERT stopped SetUp halfway, hence the null checks. The controller is
  // closed and all references are dropped before its parent window is destroyed.
  void TearDown() override {
    if (controller_) controller_->Close();
    view_.Reset();
    controller_.Reset();
    environment_.Reset();
    if (window_) DestroyWindow(window_);
  }

  // Runs the message loop until `done` holds; false if it never does within a bound meant only to
  // end a broken run.
  static bool pump(const std::function<bool()>& done) {
    const ULONGLONG give_up = GetTickCount64() + 20000;
    // The condition is tested before any message is dispatched, so one that already holds returns
    // at once without running a callback.
    while (!done()) {
      if (GetTickCount64() > give_up) return false;
      MSG message;
      // Empties the queue before the condition is tested again, so events that follow the awaited
      // one may have run too by the time pump() returns.
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
      // Sleeps until a message arrives, but at most 10 ms, so the loop does not spin and the time
      // limit is still checked when nothing comes.
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    return true;
  }

  // Navigates and waits for the end. The old result must be cleared first: a `done` left over from
  // an earlier navigation would end the wait at once and return that one's outcome. On a timeout
  // the test is marked failed and the unfinished result is returned.
  Completed navigate(const std::string& url) {
    completed_ = {};
    EXPECT_EQ(view_->Navigate(widen(url).c_str()), S_OK);
    EXPECT_TRUE(pump([&] { return completed_.done; }));
    return completed_;
  }

  // If the call fails, as it does on a closed view, the pointer stays null and the result is an
  // empty string.
  std::string source() {
    LPWSTR text = nullptr;
    view_->get_Source(&text);
    return narrow(text);
  }

  // Collects the names of the cookies the manager reports for an address. The callback writes to
  // locals of this method, so the wait at the end must come before they go out of scope.
  std::set<std::string> cookie_names(const std::string& uri) {
    ComPtr<ICoreWebView2_2> view2;
    EXPECT_EQ(view_.As(&view2), S_OK);
    ComPtr<ICoreWebView2CookieManager> manager;
    view2->get_CookieManager(&manager);
    std::set<std::string> names;
    bool done = false;
    manager->GetCookies(
        widen(uri).c_str(),
        callback<ICoreWebView2GetCookiesCompletedHandler>([&](HRESULT, ICoreWebView2CookieList* list) {
          UINT count = 0;
          list->get_Count(&count);
          for (UINT i = 0; i < count; ++i) {
            ComPtr<ICoreWebView2Cookie> cookie;
            list->GetValueAtIndex(i, &cookie);
            LPWSTR name = nullptr;
            cookie->get_Name(&name);
            // A set ignores order, and two cookies with the same name but different paths count as
            // one entry.
            names.insert(narrow(name));
          }
          done = true;
          return S_OK;
        }).Get());
    EXPECT_FALSE(done) << "GetCookies completes later";
    EXPECT_TRUE(pump([&] { return done; }));
    return names;
  }

  HMODULE loader_ = nullptr;
  HWND window_ = nullptr;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> view_;
  Completed completed_;
  // Event names in the order they arrived. The fixture's NavigationCompleted handler and a test's
  // own handlers add to the same list, so a test can compare the order across events.
  std::vector<std::string> events_;
};

TEST_F(StandIn, NavigationEventsComeLaterFromTheLoopInTheDocumentedOrder) {
  Server server;
  EventRegistrationToken token;
  // Each start as its address and whether it came from a redirect.
  std::vector<std::pair<std::string, bool>> starts;
  view_->add_NavigationStarting(callback<ICoreWebView2NavigationStartingEventHandler>(
                                    [&](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                                      LPWSTR uri = nullptr;
                                      args->get_Uri(&uri);
                                      BOOL redirected = FALSE;
                                      args->get_IsRedirected(&redirected);
                                      starts.emplace_back(narrow(uri), redirected != FALSE);
                                      events_.push_back("NavigationStarting");
                                      return S_OK;
                                    })
                                    .Get(),
                                &token);
  view_->add_SourceChanged(callback<ICoreWebView2SourceChangedEventHandler>([&](ICoreWebView2*, auto*) {
                             events_.push_back("SourceChanged");
                             return S_OK;
                           }).Get(),
                           &token);
  view_->add_ContentLoading(
      callback<ICoreWebView2ContentLoadingEventHandler>([&](ICoreWebView2* sender, auto*) {
        // The new document's address is the view's source by now.
        LPWSTR text = nullptr;
        sender->get_Source(&text);
        events_.push_back("ContentLoading " + narrow(text));
        return S_OK;
      }).Get(),
      &token);

  // Calls Navigate directly, because the navigate() helper would already run the message loop and
  // the check that nothing has happened yet would mean nothing.
  ASSERT_EQ(view_->Navigate(widen(server.url("/redirect")).c_str()), S_OK);
  EXPECT_TRUE(events_.empty()) << "no event inside the call that caused it";
  ASSERT_TRUE(pump([&] { return completed_.done; }));

  // A redirect raises NavigationStarting again for its target, so one Navigate call gives two
  // starts, and only the second is marked as redirected.
  const std::vector<std::pair<std::string, bool>> expected_starts = {{server.url("/redirect"), false},
                                                                     {server.url("/page"), true}};
  EXPECT_EQ(starts, expected_starts);
  // Both hops are one navigation: the source changes once, to the final address, and there is a
  // single completion.
  const std::vector<std::string> expected = {"NavigationStarting", "NavigationStarting", "SourceChanged",
                                             "ContentLoading " + server.url("/page"), "NavigationCompleted"};
  EXPECT_EQ(events_, expected);
  EXPECT_TRUE(completed_.success);
  EXPECT_EQ(completed_.http_status, 200);
  // The redirect's Set-Cookie was stored and sent on with the next hop.
  const auto seen = server.seen();
  // An ASSERT, because the checks below index the second request.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "/page");
  EXPECT_EQ(seen[1].cookie, "hop=1");
}

TEST_F(StandIn, FailedNavigationsReportStatusAsDocumented) {
  Server server;
  struct Case {
    std::string url;
    bool success;
    int http_status;
    COREWEBVIEW2_WEB_ERROR_STATUS status;
  };
  // A closed port: bound and never listened on.
  SOCKET closed = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding without listening keeps the port from being given to another program while connections
  // to it are refused. The socket therefore stays open until all cases have run.
  bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int size = sizeof address;
  getsockname(closed, reinterpret_cast<sockaddr*>(&address), &size);
  const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  // A 404 is a failed navigation although a page arrived, so it carries its HTTP status and no
  // specific web error. Where no HTTP answer came, the status is 0 and the web error tells why.
  // The "invalid" top-level domain is reserved and never resolves.
  const Case cases[] = {
      {server.url("/page"), true, 200, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN},
      {server.url("/missing"), false, 404, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN},
      {refused, false, 0, COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT},
      {"http://no-such-host.invalid/", false, 0, COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED},
  };
  for (const Case& c : cases) {
    const Completed result = navigate(c.url);
    EXPECT_EQ(result.success, c.success) << c.url;
    EXPECT_EQ(result.http_status, c.http_status) << c.url;
    EXPECT_EQ(result.status, c.status) << c.url;
  }
  closesocket(closed);
}

TEST_F(StandIn, ANavigationCancelledInStartingLeavesThePageAndEndsAsCancelled) {
  Server server;
  navigate(server.url("/page"));
  EventRegistrationToken token;
  // Added only after the first page has loaded, since it cancels every navigation from here on.
  view_->add_NavigationStarting(callback<ICoreWebView2NavigationStartingEventHandler>(
                                    [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                                      args->put_Cancel(TRUE);
                                      return S_OK;
                                    })
                                    .Get(),
                                &token);
  const Completed result = navigate(server.url("/missing"));
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.status, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
  EXPECT_EQ(source(), server.url("/page"));
  // The one request is the "/page" loaded at the start.
  EXPECT_EQ(server.seen().size(), 1u) << "the cancelled address was never requested";
}

TEST_F(StandIn, SetCookieAnswersAreStoredAsABrowserStoresThem) {
  Server server;
  navigate(server.url("/cookies"));
  // Refused: a Domain the host is not in, Secure over http, SameSite=None without Secure;
  // Max-Age=0 deletes; Path limits where it is sent.
  EXPECT_EQ(cookie_names(server.url("/")), std::set<std::string>({"kept"}));
  // "/sub/page" lies under both "/" and "/sub", so both stored cookies match; for "/" above, only
  // the one with Path=/ does.
  EXPECT_EQ(cookie_names(server.url("/sub/page")), std::set<std::string>({"kept", "deep"}));
  navigate(server.url("/page"));
  // The last request is the one for "/page", which lies outside "/sub", so "deep" is not sent.
  EXPECT_EQ(server.seen().back().cookie, "kept=1");
}

TEST_F(StandIn, TheCookieManagerMatchesDomainPathAndSecureAndRefusesBadCookies) {
  ComPtr<ICoreWebView2_2> view2;
  ASSERT_EQ(view_.As(&view2), S_OK);
  ComPtr<ICoreWebView2CookieManager> manager;
  ASSERT_EQ(view2->get_CookieManager(&manager), S_OK);
  // Creates and stores one cookie and returns the first failure, whether from creating or from
  // storing. An `expires` of -1 leaves the expiry unset, which makes it a session cookie.
  const auto add = [&](const wchar_t* name, const wchar_t* domain, const wchar_t* path, bool secure,
                       double expires) {
    ComPtr<ICoreWebView2Cookie> cookie;
    HRESULT result = manager->CreateCookie(name, L"v", domain, path, &cookie);
    if (FAILED(result)) return result;
    cookie->put_IsSecure(secure);
    if (expires != -1) cookie->put_Expires(expires);
    return manager->AddOrUpdateCookie(cookie.Get());
  };
  const double later = 4102444800.0;  // 2100
  EXPECT_EQ(add(L"host", L"example.test", L"/", false, -1), S_OK);
  EXPECT_EQ(add(L"wide", L".example.test", L"/a", false, later), S_OK);
  EXPECT_EQ(add(L"safe", L"example.test", L"/", true, -1), S_OK);
  // This expiry is 1000 seconds after the start of 1970. Storing the cookie still succeeds, but it
  // has already expired, so no case below lists it.
  EXPECT_EQ(add(L"old", L"example.test", L"/", false, 1000.0), S_OK);
  EXPECT_EQ(add(L"nodomain", L"", L"/", false, -1), E_INVALIDARG);
  EXPECT_EQ(add(L" spaced", L"example.test", L"/", false, -1), E_INVALIDARG);

  // A leading dot makes "wide" match the host and its subdomains, while "host" matches its exact
  // host only. The path "/a" covers "/a" and "/a/b" but not "/ab", as a match has to end at a
  // slash. "safe" appears for https alone.
  const std::pair<std::string, std::set<std::string>> cases[] = {
      {"http://example.test/", {"host"}},
      {"https://example.test/a/b", {"host", "wide", "safe"}},
      {"http://sub.example.test/a", {"wide"}},
      {"http://example.test/ab", {"host"}},
      {"http://other.test/", {}},
  };
  for (const auto& [uri, names] : cases) EXPECT_EQ(cookie_names(uri), names) << uri;

  // One call names the cookie by its exact domain and path, the other by an address it applies to.
  // With these two gone and "old" expired, "safe" is the only one left.
  EXPECT_EQ(manager->DeleteCookiesWithDomainAndPath(L"wide", L".example.test", L"/a"), S_OK);
  EXPECT_EQ(manager->DeleteCookies(L"host", L"http://example.test/"), S_OK);
  EXPECT_EQ(cookie_names(""), std::set<std::string>({"safe"}));
  manager->DeleteAllCookies();
  EXPECT_TRUE(cookie_names("").empty());
}

TEST_F(StandIn, TheProgramsSchemeIsServedThroughWebResourceRequested) {
  // WebResourceRequested is raised only for addresses that match a filter, so without this the
  // handler below would never be asked.
  ASSERT_EQ(
      view_->AddWebResourceRequestedFilter(L"lumaro://localhost/*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL),
      S_OK);
  EventRegistrationToken token;
  view_->add_WebResourceRequested(
      callback<ICoreWebView2WebResourceRequestedEventHandler>(
          [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            ComPtr<ICoreWebView2WebResourceRequest> request;
            args->get_Request(&request);
            LPWSTR uri = nullptr;
            request->get_Uri(&uri);
            const std::string address = narrow(uri);
            // Returning without a response leaves the address unserved. That is the third case
            // below: a failed navigation with HTTP status 0.
            if (address.ends_with("/none")) return S_OK;
            ComPtr<ICoreWebView2WebResourceResponse> response;
            // The null stream means a response without a body; the status alone decides whether
            // the navigation succeeds.
            environment_->CreateWebResourceResponse(nullptr, address.ends_with("/gone") ? 404 : 200, L"",
                                                    L"Content-Type: text/html", &response);
            args->put_Response(response.Get());
            return S_OK;
          })
          .Get(),
      &token);
  const std::tuple<std::string, bool, int> cases[] = {
      {"lumaro://localhost/index.html", true, 200},
      {"lumaro://localhost/gone", false, 404},
      {"lumaro://localhost/none", false, 0},
  };
  for (const auto& [uri, success, status] : cases) {
    const Completed result = navigate(uri);
    EXPECT_EQ(result.success, success) << uri;
    EXPECT_EQ(result.http_status, status) << uri;
  }
}

TEST_F(StandIn, ScriptsZoomAndCloseBehaveAsDocumented) {
  bool added = false;
  std::string id;
  ASSERT_EQ(
      view_->AddScriptToExecuteOnDocumentCreated(
          L"1",
          callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>([&](HRESULT result,
                                                                                         LPCWSTR given) {
            EXPECT_EQ(result, S_OK);
            // This string is only lent for the length of the call, so it is copied here by hand;
            // narrow() would free it.
            for (const wchar_t* p = given; *p; ++p) id += static_cast<char>(*p);
            added = true;
            return S_OK;
          }).Get()),
      S_OK);
  EXPECT_FALSE(added) << "the add completes later";
  ASSERT_TRUE(pump([&] { return added; }));
  EXPECT_FALSE(id.empty());

  int zoom_events = 0;
  EventRegistrationToken token;
  controller_->add_ZoomFactorChanged(
      callback<ICoreWebView2ZoomFactorChangedEventHandler>([&](auto*, IUnknown*) {
        ++zoom_events;
        return S_OK;
      }).Get(),
      &token);
  // In range: applied at once, no event. Out of range: normalised, and the event reports it.
  EXPECT_EQ(controller_->put_ZoomFactor(1.5), S_OK);
  // 50 is above the largest zoom allowed and is brought down to 5, the value read back below.
  EXPECT_EQ(controller_->put_ZoomFactor(50.0), S_OK);
  EXPECT_EQ(zoom_events, 0);
  // Only the second call may raise the event. It is waited for here because it comes from the
  // message loop, not from inside put_ZoomFactor.
  ASSERT_TRUE(pump([&] { return zoom_events == 1; }));
  double factor = 0;
  controller_->get_ZoomFactor(&factor);
  EXPECT_EQ(factor, 5.0);

  // From here on the controller and its view answer each call below with the same error, even
  // though this test still holds references to both.
  ASSERT_EQ(controller_->Close(), S_OK);
  const HRESULT invalid = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  EXPECT_EQ(view_->Navigate(L"about:blank"), invalid);
  LPWSTR text = nullptr;
  EXPECT_EQ(view_->get_Source(&text), invalid);
  EXPECT_EQ(controller_->put_Bounds(RECT{0, 0, 10, 10}), invalid);
  EXPECT_EQ(controller_->put_ZoomFactor(1.0), invalid);
}

}  // namespace
