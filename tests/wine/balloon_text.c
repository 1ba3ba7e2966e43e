/* Prints the text of every tray balloon on the screen, one line each in UTF-8: what a person reads
 * in the notification a program shows with Shell_NotifyIconW (NIF_INFO). The tray draws a balloon
 * as a tooltip window, which answers WM_GETTEXT with its text; that message, unlike the tooltip's
 * own, reaches a window of another process with its buffer. The title is not part of it. */
#include <windows.h>
#include <stdio.h>

static BOOL CALLBACK print_balloon(HWND window, LPARAM unused) {
  (void)unused;
  wchar_t class_name[64];
  if (!IsWindowVisible(window) || GetClassNameW(window, class_name, 64) == 0 ||
      lstrcmpiW(class_name, L"tooltips_class32") != 0)
    return TRUE;
  wchar_t text[1024];
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXT, 1024, (LPARAM)text, SMTO_ABORTIFHUNG, 5000, &length) || length == 0)
    return TRUE;
  char utf8[4096];
  if (WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, NULL, NULL) > 0) printf("%s\n", utf8);
  return TRUE;
}

int main(void) {
  EnumWindows(print_balloon, 0);
  return fflush(stdout) == 0 ? 0 : 1;
}
