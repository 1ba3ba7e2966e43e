#pragma once

namespace lumaro::shell::gtk {

// Hands the activation token a desktop service gave this program (a notification server's, for a
// click on a notification) to the display, so that the next window presented may take the focus,
// as one started from a launcher does: a startup id on X11, an xdg-activation token on Wayland.
void use_activation_token(const char* token);

}  // namespace lumaro::shell::gtk
