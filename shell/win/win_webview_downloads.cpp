// Downloads of the page: saved where the program says, under a name nothing else holds, and
// reported when they end, however they end.
#include "shell/win/win_webview.h"

#include "base/wide.h"
#include "shell/win/win_shell.h"

namespace lumaro::shell::win {
namespace {

// What an interrupted download leaves: the file under its final name, and the engine's partial
// file beside it (".crdownload"), whichever is there.
void remove_download_remains(const std::filesystem::path& path) {
  for (const std::filesystem::path& remains : {path, std::filesystem::path(path.native() + L".crdownload")})
    ::DeleteFileW(remains.c_str());
}

}  // namespace

void WebView::register_downloads() {
  EventRegistrationToken token{};
  // ICoreWebView2_4::add_DownloadStarting.
  ComPtr<ICoreWebView2_4> view4;
  if (FAILED(view_.As(&view4))) return;
  view4->add_DownloadStarting(
      callback<ICoreWebView2DownloadStartingEventHandler>([this](
                                                              ICoreWebView2*,
                                                              ICoreWebView2DownloadStartingEventArgs* args) {
        ComPtr<ICoreWebView2DownloadOperation> operation;
        args->get_DownloadOperation(&operation);
        LPWSTR text = nullptr;
        std::string url;
        if (operation && SUCCEEDED(operation->get_Uri(&text))) url = take_string(text);
        std::string proposed;
        if (SUCCEEDED(args->get_ResultFilePath(&text))) proposed = take_string(text);
        auto client = window_.client();
        const std::string path = client ? client->on_download_requested({url, proposed}) : "";
        if (path.empty() || !operation) {
          // Never the engine's own choice of a place: that could replace a file. A download
          // cancelled here ends without any state change, so its failure is reported now.
          args->put_Cancel(TRUE);
          if (client) client->on_download_finished({url, std::nullopt, false});
          return S_OK;
        }
        // ResultFilePath names a file that does not exist yet: the program reserved the name
        // without creating it.
        args->put_ResultFilePath(widen(path).c_str());
        // The program reports downloads itself; the engine's own panel stays closed.
        args->put_Handled(TRUE);
        // Watches of downloads that have ended go now, outside their own handlers.
        std::erase_if(downloads_, [](const auto& watch) { return watch->finished; });
        auto watch = std::make_shared<DownloadWatch>();
        EventRegistrationToken state_token{};
        operation->add_StateChanged(
            callback<ICoreWebView2StateChangedEventHandler>([&window = window_, url, path,
                                                             weak = std::weak_ptr<DownloadWatch>(watch)](
                                                                ICoreWebView2DownloadOperation* changed,
                                                                IUnknown*) {
              auto watch = weak.lock();
              COREWEBVIEW2_DOWNLOAD_STATE state{};
              changed->get_State(&state);
              if (!watch || watch->finished || state == COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) return S_OK;
              watch->finished = true;
              DownloadFinished finished;
              finished.url = url;
              LPWSTR result = nullptr;
              if (SUCCEEDED(changed->get_ResultFilePath(&result))) finished.path = take_string(result);
              finished.success = state == COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED;
              // An interrupted download may leave its part behind under the name it was
              // given; nothing else can be there, since the name was free and reserved.
              if (!finished.success) remove_download_remains(utf8_path(path));
              if (auto client = window.client()) client->on_download_finished(finished);
              return S_OK;
            }).Get(),
            &state_token);
        watch->registration =
            EventRegistration(operation, &ICoreWebView2DownloadOperation::remove_StateChanged, state_token);
        downloads_.push_back(std::move(watch));
        return S_OK;
      }).Get(),
      &token);
  registrations_.emplace_back(view4, &ICoreWebView2_4::remove_DownloadStarting, token);
}

}  // namespace lumaro::shell::win
