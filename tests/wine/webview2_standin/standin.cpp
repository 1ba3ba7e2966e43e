// Strings, the UI thread's queue, the log and the command poll of the control folder.
#include "standin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace standin {

// Converts in two passes: the first call only asks for the size, which counts the terminator
// because the length is given as -1. For "é" it returns 3, so the string gets 2 characters and the
// second call's terminator lands on the string's own closing null. Null and empty text both give
// an empty string.
std::string utf8(const wchar_t* text) {
  if (text == nullptr || *text == 0) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<size_t>(size - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

std::string utf8(const std::wstring& text) { return utf8(text.c_str()); }

// The length is passed explicitly, so the view needs no terminator and none is counted in the
// size, unlike in utf8.
std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// The copy comes from the COM task allocator, so the caller owns it and frees it with
// CoTaskMemFree. Empty text still yields an allocated string holding just the terminator, not
// null.
HRESULT out_string(const std::wstring& text, LPWSTR* out) {
  if (out == nullptr) return E_POINTER;
  const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (*out == nullptr) return E_OUTOFMEMORY;
  std::memcpy(*out, text.c_str(), bytes);
  return S_OK;
}

HRESULT out_string(std::string_view text, LPWSTR* out) { return out_string(wide(text), out); }

std::string hex(HRESULT result) {
  char text[16];
  // The cast keeps a failure code, which is negative, printing as eight digits: E_NOTIMPL becomes
  // 0x80004001. That is ten characters plus the terminator, within the buffer.
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(result));
  return text;
}

// Changes ASCII letters only, whatever the locale. The bytes of multi-byte UTF-8 characters lie
// outside A to Z and pass through untouched.
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

HRESULT STDMETHODCALLTYPE not_implemented() { return E_NOTIMPL; }

// ICoreWebView2Deferral::Complete: the event's outcome is taken once, when it is called.
const ICoreWebView2DeferralVtbl& Deferral::vtable() {
  static const ICoreWebView2DeferralVtbl table = make_vtable([](ICoreWebView2DeferralVtbl& v) {
    v.Complete = [](ICoreWebView2Deferral* This) -> HRESULT {
      // Taking the callback out leaves null behind, so a second Complete gets kInvalidState and
      // the event cannot be finished twice.
      auto done = std::exchange(of(This)->done, nullptr);
      if (!done) return kInvalidState;
      // The outcome is read on the loop, as it would be when the runtime hears of it.
      post(std::move(done));
      return S_OK;
    };
  });
  return table;
}

// ---- the UI thread -------------------------------------------------------------------------
namespace {

constexpr UINT kRunQueue = WM_APP + 1;
constexpr UINT_PTR kCommandTimer = 1;
// Delay timers count up from here, which keeps their ids clear of kCommandTimer on the same
// window.
constexpr UINT_PTR kFirstDelayTimer = 100;

struct Ui {
  HWND window = nullptr;
  DWORD thread = 0;
  // Guards queue alone; the other members are used without it.
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  std::map<UINT_PTR, std::function<void()>> delayed;  // UI thread only
  UINT_PTR next_timer = kFirstDelayTimer;
  std::function<void(const Json&)> command;
  // Byte position in commands.jsonl just after the last line taken.
  uint64_t command_offset = 0;
  bool offset_read = false;
};

Ui& ui() {
  static Ui* instance = new Ui;  // lives as long as the process: posts may come from any thread
  return *instance;
}

// Drains the queue until it is empty, including tasks added meanwhile. One message may therefore
// run several tasks, and the messages posted for those then find nothing to do.
void run_queue() {
  for (;;) {
    std::function<void()> task;
    {
      // The lock ends before the task runs. A task may call post itself, which would deadlock on
      // this non-recursive mutex if it were still held.
      std::lock_guard lock(ui().mutex);
      if (ui().queue.empty()) return;
      task = std::move(ui().queue.front());
      ui().queue.pop_front();
    }
    task();
  }
}

// Where the carried-out lines of commands.jsonl end, kept in the folder so that a program started
// again with the same folder goes on after them instead of playing them twice.
std::wstring offset_file() { return control_folder() + L"\\commands.offset"; }

// A missing file or one without a leading number gives 0, which means starting at the first
// command.
uint64_t read_offset() {
  HANDLE file = CreateFileW(offset_file().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  char text[32] = {};
  DWORD got = 0;
  // One byte is held back so that the zero-filled buffer stays terminated for strtoull.
  ReadFile(file, text, sizeof text - 1, &got, nullptr);
  CloseHandle(file);
  return std::strtoull(text, nullptr, 10);
}

// The number goes to a sibling file that then replaces the real one, so a reader finds the old or
// the new offset but not a half-written one.
void write_offset(uint64_t offset) {
  const std::wstring target = offset_file(), temporary = target + L".new";
  HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::string text = std::to_string(offset);
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
}

void poll_commands() {
  Ui& state = ui();
  if (!state.command) return;
  const std::wstring folder = control_folder();
  if (folder.empty()) return;
  // The saved offset is read once per process; from then on the value in memory leads and the file
  // just follows it.
  if (!state.offset_read) {
    state.command_offset = read_offset();
    state.offset_read = true;
  }
  HANDLE file = CreateFileW((folder + L"\\commands.jsonl").c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(state.command_offset);
  std::string read;
  if (SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) {
    char buffer[8192];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) read.append(buffer, got);
  }
  CloseHandle(file);
  // Only complete lines: a writer may be half way through the next one.
  size_t start = 0, end;
  // An unfinished tail is dropped here and read again at the next poll, since the offset has not
  // moved past it. With {"do":"x"} and a newline followed by {"do, the offset grows by 11 and the
  // last 4 bytes wait.
  while ((end = read.find('\n', start)) != std::string::npos) {
    std::string line = read.substr(start, end - start);
    start = end + 1;
    // Counted before the carriage return is stripped, so the offset matches the bytes in the file.
    state.command_offset += line.size() + 1;
    // Saved before the command runs: a command that ends the process is not played again at the
    // next start.
    write_offset(state.command_offset);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next check
    // turns into a log entry.
    Json command = Json::parse(line, nullptr, false);
    if (command.is_discarded() || !command.is_object() || !command.contains("do") ||
        !command["do"].is_string()) {
      log({{"error", "command: not a JSON object with a \"do\" text"}, {"line", line}});
      continue;
    }
    log({{"command", command}});
    state.command(command);
  }
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunQueue) {
    run_queue();
    return 0;
  }
  if (message == WM_TIMER) {
    if (wparam == kCommandTimer) {
      poll_commands();
      return 0;
    }
    // Windows timers repeat until killed, and a delayed task must run just once.
    KillTimer(window, wparam);
    auto found = ui().delayed.find(wparam);
    if (found != ui().delayed.end()) {
      // The task leaves the map before it runs, so nothing it does can disturb an entry still in
      // use.
      auto task = std::move(found->second);
      ui().delayed.erase(found);
      task();
    }
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

// The calling thread becomes the UI thread and must pump messages, or neither queued tasks nor
// timers run. Further calls return true without making a second window.
bool start_ui_thread() {
  Ui& state = ui();
  if (state.window != nullptr) return true;
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"StandInWebView2Loop";
  RegisterClassW(&window_class);
  // A message-only window: it is never shown and hears no broadcast, only what is posted to it.
  state.window = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 window_class.hInstance, nullptr);
  if (state.window == nullptr) return false;
  state.thread = GetCurrentThreadId();
  SetTimer(state.window, kCommandTimer, 50, nullptr);
  return true;
}

// May be called from any thread; the task runs later on the UI thread, in the order posted.
// Without a window it stays queued until a later post wakes the loop.
void post(std::function<void()> task) {
  Ui& state = ui();
  {
    std::lock_guard lock(state.mutex);
    state.queue.push_back(std::move(task));
  }
  if (state.window != nullptr) PostMessageW(state.window, kRunQueue, 0, 0);
}

void post_after(unsigned milliseconds, std::function<void()> task) {
  // Timers belong to the UI thread; from elsewhere the timer is set from there.
  post([milliseconds, task = std::move(task)]() mutable {
    Ui& state = ui();
    // Ids are not reused, so a late timer message cannot start another delay's task.
    const UINT_PTR id = state.next_timer++;
    state.delayed[id] = std::move(task);
    SetTimer(state.window, id, milliseconds, nullptr);
  });
}

std::wstring control_folder() {
  static const std::wstring folder = [] {
    wchar_t buffer[MAX_PATH * 4];
    const DWORD length = GetEnvironmentVariableW(L"LUMARO_WEBVIEW2_STANDIN", buffer, MAX_PATH * 4);
    // A return value as large as the buffer means the text did not fit; it is treated like an
    // unset variable. The empty result turns off both the log and the command poll.
    if (length == 0 || length >= MAX_PATH * 4) return std::wstring();
    std::wstring text(buffer, length);
    while (!text.empty() && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
    return text;
  }();
  return folder;
}

void log(const Json& entry) {
  const std::wstring folder = control_folder();
  if (folder.empty()) return;
  static std::mutex mutex;
  // Whole lines, each in one write, so that a reader never sees half of one.
  const std::string line = entry.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  // Entries come from several threads; the lock keeps their writes in turn.
  std::lock_guard lock(mutex);
  HANDLE file = CreateFileW((folder + L"\\calls.jsonl").c_str(), FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  FlushFileBuffers(file);
  CloseHandle(file);
}

// The poll does nothing until this is set. It reads the handler without a lock, so set it on the
// UI thread or before that thread starts.
void start_command_poll(std::function<void(const Json&)> run) { ui().command = std::move(run); }

}  // namespace standin
