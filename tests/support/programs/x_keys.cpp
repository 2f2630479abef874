// Typing into a window of the page driver as a keyboard does: the display server's test
// extension, after the window is given the input focus as a window manager gives it. Apart
// from the driver, since X11's headers define names (None, Status, KeyPress) that clash.

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

bool type_key(GdkWindow* window, guint keyval) {
  Display* display = GDK_WINDOW_XDISPLAY(window);
  GdkDisplay* gdk_display = gdk_window_get_display(window);
  gdk_x11_display_error_trap_push(gdk_display);
  XSetInputFocus(display, GDK_WINDOW_XID(window), RevertToParent, CurrentTime);
  const KeyCode code = XKeysymToKeycode(display, keyval);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  XFlush(display);
  return gdk_x11_display_error_trap_pop(gdk_display) == 0;
}
