/* Stands in for the Windows program in the installer tests: it records how it was started and
 * exits. Each start appends one line, "<version>\t<its own path>\t<its command line>\n" in UTF-8
 * (the version is STAND_IN_VERSION, set when it is compiled), to the file
 * that LUMARO_STAND_IN_LOG names, else to stand-in.log beside itself. With LUMARO_STAND_IN_HOLD
 * set to a file name it then stays running until that file exists, so a test can show that an
 * installer waits for a running copy. */
#include <windows.h>

#ifndef STAND_IN_VERSION
#define STAND_IN_VERSION "0.0.0"
#endif

static char *utf8(const wchar_t *text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
  char *out = HeapAlloc(GetProcessHeap(), 0, size > 0 ? (SIZE_T)size : 1);
  if (out == NULL) return NULL;
  if (size <= 0 || WideCharToMultiByte(CP_UTF8, 0, text, -1, out, size, NULL, NULL) <= 0) out[0] = 0;
  return out;
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR command_line, int show) {
  (void)instance, (void)previous, (void)command_line, (void)show;
  wchar_t self[MAX_PATH * 4];
  DWORD length = GetModuleFileNameW(NULL, self, MAX_PATH * 4);
  if (length == 0 || length >= MAX_PATH * 4) return 2;

  wchar_t log[MAX_PATH * 4];
  DWORD named = GetEnvironmentVariableW(L"LUMARO_STAND_IN_LOG", log, MAX_PATH * 4);
  if (named == 0 || named >= MAX_PATH * 4) {
    lstrcpyW(log, self);
    wchar_t *slash = log;
    for (wchar_t *p = log; *p; ++p)
      if (*p == L'\\' || *p == L'/') slash = p + 1;
    lstrcpyW(slash, L"stand-in.log");
  }

  char *path = utf8(self);
  char *line = utf8(GetCommandLineW());
  if (path == NULL || line == NULL) return 3;
  HANDLE file = CreateFileW(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return 4;
  /* One write per start, so that a reader never sees half a record. */
  SIZE_T total = sizeof STAND_IN_VERSION + (SIZE_T)lstrlenA(path) + (SIZE_T)lstrlenA(line) + 3;
  char *record = HeapAlloc(GetProcessHeap(), 0, total);
  if (record == NULL) return 3;
  lstrcpyA(record, STAND_IN_VERSION "\t");
  lstrcatA(record, path);
  lstrcatA(record, "\t");
  lstrcatA(record, line);
  lstrcatA(record, "\n");
  DWORD written = 0;
  BOOL ok = WriteFile(file, record, (DWORD)lstrlenA(record), &written, NULL);
  CloseHandle(file);
  if (!ok) return 5;

  wchar_t hold[MAX_PATH * 4];
  DWORD held = GetEnvironmentVariableW(L"LUMARO_STAND_IN_HOLD", hold, MAX_PATH * 4);
  if (held > 0 && held < MAX_PATH * 4)
    while (GetFileAttributesW(hold) == INVALID_FILE_ATTRIBUTES) Sleep(50);
  return 0;
}
