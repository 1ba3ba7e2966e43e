// Apart from the rest of the backend because the X11 headers define macros (Status, Bool) that
// clash with the program's names.
#include "shell/gtk/activation.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace lumaro::shell::gtk {

void use_activation_token(const char* token) {
  if (token == nullptr || *token == '\0') return;
  GdkDisplay* display = gdk_display_get_default();
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) gdk_x11_display_set_startup_notification_id(display, token);
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) gdk_wayland_display_set_startup_notification_id(display, token);
#endif
}

}  // namespace lumaro::shell::gtk
