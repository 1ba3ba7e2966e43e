#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <vector>

#include "base/wide.h"
#include "base/win_handle.h"
#include "tray_base/updater/process.h"
#include "tray_base/updater/windows_command_line.h"

namespace lumaro {

using win::UniqueHandle;

namespace {

// Enough of a helper's output to explain a failure.
constexpr std::size_t kKeptOutput = 64 * 1024;
// How often the output pipe is emptied while the program runs.
constexpr DWORD kPollMilliseconds = 50;

std::string last_error_text() { return windows_error_text(::GetLastError()); }

// The attribute list that limits what the child inherits to the handles named in it, so that a
// program started at the same moment by another thread does not get this one's pipe ends.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    initialised_ = true;
    ok_ = ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                      handles_.size() * sizeof(HANDLE), nullptr, nullptr) != 0;
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  ~InheritedHandles() {
    if (initialised_) ::DeleteProcThreadAttributeList(list());
  }
  bool ok() const { return ok_; }
  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  bool initialised_ = false;
  bool ok_ = false;
};

// Writes the input on a thread of its own, since a pipe write blocks until the program reads, and
// closes the pipe after it, so that the program reads to its end. The thread is a plain Win32 one
// so that a blocked write can be cancelled once the program is gone.
struct InputWriter {
  HANDLE pipe;  // owned: closed by the thread
  std::string_view input;

  static DWORD WINAPI run(void* self) {
    auto* writer = static_cast<InputWriter*>(self);
    while (!writer->input.empty()) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(writer->input.size(), 1 << 16));
      // A program that stops reading has said what it wanted to say about it.
      if (!::WriteFile(writer->pipe, writer->input.data(), chunk, &written, nullptr)) break;
      writer->input.remove_prefix(written);
    }
    ::CloseHandle(writer->pipe);
    return 0;
  }
};

// Takes what is in the pipe now without waiting for more.
void drain(HANDLE pipe, std::string& output) {
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) return;
    char buffer[4096];
    DWORD read = 0;
    if (!::ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &read, nullptr) || read == 0)
      return;
    output.append(buffer, read);
    if (output.size() > 2 * kKeptOutput) output.erase(0, output.size() - kKeptOutput);
  }
}

}  // namespace

Result<ProcessOutcome> SpawnProcessRunner::run(const std::vector<std::string>& argv, std::string_view input,
                                               std::stop_token stop) {
  if (argv.empty()) return fail("start: no program given");
  const std::string& program = argv[0];
  const std::string operation = "start " + program;

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle input_read, input_write, output_read, output_write;
  if (!::CreatePipe(input_read.out(), input_write.out(), &inheritable, 0) ||
      !::CreatePipe(output_read.out(), output_write.out(), &inheritable, 0)) {
    return fail(operation, "pipe: " + last_error_text());
  }
  // Only the child's ends are inherited.
  ::SetHandleInformation(input_write.get(), HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(output_read.get(), HANDLE_FLAG_INHERIT, 0);
  UniqueHandle stop_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop_event) return fail(operation, "stop event: " + last_error_text());

  InheritedHandles inherited({input_read.get(), output_write.get()});
  if (!inherited.ok()) return fail(operation, "handle list: " + last_error_text());
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input_read.get();
  startup.StartupInfo.hStdOutput = output_write.get();
  startup.StartupInfo.hStdError = output_write.get();
  startup.lpAttributeList = inherited.list();
  // CreateProcessW may write into the command line, so it gets a buffer of its own.
  std::wstring command_line = widen(windows_command_line(argv));
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(widen(program).c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                        nullptr, &startup.StartupInfo, &started)) {
    return fail(operation, last_error_text());
  }
  UniqueHandle process(started.hProcess);
  UniqueHandle(started.hThread).reset();
  // The child holds its own copies now; ours would keep the pipes open after it ends.
  input_read.reset();
  output_write.reset();

  InputWriter writer{input_write.get(), input};
  UniqueHandle writer_thread(::CreateThread(nullptr, 0, &InputWriter::run, &writer, 0, nullptr));
  if (writer_thread) input_write.release();
  if (!writer_thread) {
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
    return fail(operation, "input thread: " + last_error_text());
  }

  std::stop_callback on_stop(stop, [event = stop_event.get()] { ::SetEvent(event); });
  ProcessOutcome outcome;
  bool stopped = false;
  for (;;) {
    const HANDLE waits[] = {process.get(), stop_event.get()};
    const DWORD woken = ::WaitForMultipleObjects(stopped ? 1 : 2, waits, FALSE, kPollMilliseconds);
    drain(output_read.get(), outcome.output);
    if (woken == WAIT_OBJECT_0) break;
    if (woken == WAIT_OBJECT_0 + 1 && !stopped) {
      stopped = true;
      // Windows has no polite request to a windowless program; a helper that is stopped is ended.
      if (!::TerminateProcess(process.get(), 1) && ::GetLastError() == ERROR_ACCESS_DENIED) {
        ::CancelSynchronousIo(writer_thread.get());
        ::WaitForSingleObject(writer_thread.get(), INFINITE);
        return fail(program, "stopped");
      }
    } else if (woken == WAIT_FAILED) {
      ::TerminateProcess(process.get(), 1);
      ::WaitForSingleObject(process.get(), INFINITE);
      ::CancelSynchronousIo(writer_thread.get());
      ::WaitForSingleObject(writer_thread.get(), INFINITE);
      return fail("wait for " + program, last_error_text());
    }
  }
  // A write still blocked now waits for a reader that has gone (or for a program's own child that
  // holds the pipe): it is given up.
  ::CancelSynchronousIo(writer_thread.get());
  ::WaitForSingleObject(writer_thread.get(), INFINITE);
  drain(output_read.get(), outcome.output);
  if (stopped) return fail(program, "stopped");

  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return fail("wait for " + program, last_error_text());
  outcome.exit_status = static_cast<int>(code);
  if (outcome.output.size() > kKeptOutput) outcome.output.erase(0, outcome.output.size() - kKeptOutput);
  return outcome;
}

LaunchInfo make_launch_info(std::vector<std::string> argv) {
  LaunchInfo launch;
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) break;
    if (n < path.size()) {
      path.resize(n);
      launch.executable = narrow(path);
      break;
    }
    path.resize(path.size() * 2);
  }
  launch.argv = std::move(argv);
  if (launch.argv.empty()) launch.argv.push_back(launch.executable);
  return launch;
}

Status restart_process(const LaunchInfo&) {
  // The installer was started with the instruction to start the new program when it is done
  // (NSIS "/R", MSI AUTOLAUNCHAPP); a start from here would race it for the program file.
  return ok();
}

bool running_as_root() { return false; }

}  // namespace lumaro
