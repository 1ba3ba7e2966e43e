// A stand-in for the programs the updater starts on Windows (an installer, msiexec, a helper).
// Whatever it is started with, it first writes its command line, as Windows gave it, and then its
// arguments as the C runtime split them, one per line, to "{its own file}.args" (through a
// temporary file, so that a reader never sees half of it). Then, by its first argument:
//   --print-args   writes the arguments (after this one) to standard output, each ended by "\n"
//   --echo         reads standard input to its end, writes how many bytes it read to standard
//                  output and "done\n" to standard error
//   --wait         waits for ever
//   --exit N       ends with exit code N
// and otherwise ends with 0.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string narrow(const wchar_t* text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size - 1 : 0, '\0');
  if (size > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

void write_all(HANDLE handle, const std::string& text) {
  DWORD written = 0;
  if (!text.empty()) ::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void record(int argc, wchar_t** argv) {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  std::wstring final_path = std::wstring(self) + L".args";
  std::wstring temporary = final_path + L".tmp";
  std::string text = narrow(::GetCommandLineW()) + "\n";
  for (int i = 1; i < argc; ++i) text += narrow(argv[i]) + "\n";
  HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  write_all(file, text);
  ::CloseHandle(file);
  ::MoveFileExW(temporary.c_str(), final_path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  record(argc, argv);
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (mode == L"--print-args") {
    for (int i = 2; i < argc; ++i) write_all(out, narrow(argv[i]) + "\n");
  } else if (mode == L"--echo") {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    char buffer[65536];
    DWORD read = 0;
    unsigned long long total = 0;
    while (::ReadFile(in, buffer, sizeof buffer, &read, nullptr) && read > 0) total += read;
    write_all(out, std::to_string(total) + "\n");
    write_all(::GetStdHandle(STD_ERROR_HANDLE), "done\n");
  } else if (mode == L"--wait") {
    ::Sleep(INFINITE);
  } else if (mode == L"--exit" && argc > 2) {
    return _wtoi(argv[2]);
  }
  return 0;
}
