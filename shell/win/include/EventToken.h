// mingw-w64 lacks the Windows SDK's EventToken.h, which WebView2.h includes for the one type below.
// This folder is on the include path of shell/win/ only.
#pragma once

#include <stdint.h>

typedef struct EventRegistrationToken {
  int64_t value;
} EventRegistrationToken;
