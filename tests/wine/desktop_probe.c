/* Tells the wine tests what a person sees of the desktop that X does not show, one line each in
 * UTF-8 on standard output:
 *   desktop-probe balloons        the text of every tray balloon on the screen: a program's
 *                                 notification (Shell_NotifyIconW with NIF_INFO). The tray draws
 *                                 a balloon as a tooltip window, which answers WM_GETTEXT with its
 *                                 text (not its title); that message, unlike the tooltip's own,
 *                                 reaches a window of another process with its buffer.
 *   desktop-probe balloon TEXT    "centre <x> <y>" of the shown balloon whose text is TEXT, in
 *                                 screen coordinates (X's, without a virtual desktop), for a
 *                                 click; nothing when there is none.
 *   desktop-probe window TITLE    "visible", "minimised" and "maximised", each "yes" or "no", of
 *                                 the top-level window titled TITLE; nothing when there is none.
 *                                 Without a window manager, wine leaves a minimised window on the
 *                                 X screen as it was.
 *   desktop-probe mutex PREFIX    "held" while a mutex named PREFIX followed by this user's SID
 *                                 exists, else "free": a program that keeps one instance a user
 *                                 holds such a mutex, and wine closes a killed program's handles
 *                                 only some time after its Linux process has gone. */
#include <windows.h>
#include <sddl.h>
#include <stdio.h>

static void print_utf8(const wchar_t *text) {
  char utf8[4096];
  if (WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, NULL, NULL) > 0) printf("%s\n", utf8);
}

static BOOL CALLBACK print_balloon(HWND window, LPARAM unused) {
  (void)unused;
  wchar_t class_name[64];
  if (!IsWindowVisible(window) || GetClassNameW(window, class_name, 64) == 0 ||
      lstrcmpiW(class_name, L"tooltips_class32") != 0)
    return TRUE;
  wchar_t text[1024];
  DWORD_PTR length = 0;
  if (SendMessageTimeoutW(window, WM_GETTEXT, 1024, (LPARAM)text, SMTO_ABORTIFHUNG, 5000, &length) && length > 0)
    print_utf8(text);
  return TRUE;
}

static BOOL CALLBACK print_balloon_details(HWND window, LPARAM wanted) {
  wchar_t class_name[64], text[1024];
  DWORD_PTR length = 0;
  if (!IsWindowVisible(window) || GetClassNameW(window, class_name, 64) == 0 ||
      lstrcmpiW(class_name, L"tooltips_class32") != 0 ||
      !SendMessageTimeoutW(window, WM_GETTEXT, 1024, (LPARAM)text, SMTO_ABORTIFHUNG, 5000, &length) ||
      length == 0 || lstrcmpW(text, (const wchar_t *)wanted) != 0)
    return TRUE;
  RECT place;
  if (GetWindowRect(window, &place))
    printf("centre %ld %ld\n", (place.left + place.right) / 2, (place.top + place.bottom) / 2);
  return FALSE;
}

static BOOL CALLBACK print_window(HWND window, LPARAM title) {
  wchar_t text[1024];
  if (GetWindowTextW(window, text, 1024) == 0 || lstrcmpW(text, (const wchar_t *)title) != 0) return TRUE;
  printf("visible %s\nminimised %s\nmaximised %s\n", IsWindowVisible(window) ? "yes" : "no",
         IsIconic(window) ? "yes" : "no", IsZoomed(window) ? "yes" : "no");
  return FALSE;
}

static int print_mutex(const wchar_t *prefix) {
  HANDLE token = NULL;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return 1;
  unsigned char user[256];
  DWORD size = 0;
  LPWSTR sid = NULL;
  BOOL named = GetTokenInformation(token, TokenUser, user, sizeof user, &size) &&
               ConvertSidToStringSidW(((TOKEN_USER *)user)->User.Sid, &sid);
  CloseHandle(token);
  if (!named) return 1;
  wchar_t name[1024];
  lstrcpynW(name, prefix, 512);
  lstrcatW(name, sid);
  LocalFree(sid);
  HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, name);
  printf("%s\n", mutex != NULL ? "held" : "free");
  if (mutex != NULL) CloseHandle(mutex);
  return 0;
}

int wmain(int argc, wchar_t **argv) {
  if (argc == 2 && lstrcmpW(argv[1], L"balloons") == 0) {
    EnumWindows(print_balloon, 0);
  } else if (argc == 3 && lstrcmpW(argv[1], L"balloon") == 0) {
    EnumWindows(print_balloon_details, (LPARAM)argv[2]);
  } else if (argc == 3 && lstrcmpW(argv[1], L"window") == 0) {
    EnumWindows(print_window, (LPARAM)argv[2]);
  } else if (argc == 3 && lstrcmpW(argv[1], L"mutex") == 0) {
    if (print_mutex(argv[2]) != 0) return 1;
  } else {
    fprintf(stderr, "usage: desktop-probe balloons | balloon TEXT | window TITLE | mutex PREFIX\n");
    return 2;
  }
  return fflush(stdout) == 0 ? 0 : 1;
}
