/* Asks every top-level window of a process to close, the way a window
 * manager does when the user clicks the close button: a WM_DELETE_WINDOW
 * client message. Usage: close-window [--count] PID. Prints how many windows
 * it found; exit 1 when none. With --count it only counts those shown. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int visit(Display *dpy, Window w, unsigned long pid, int close, Atom pid_atom, Atom protocols, Atom del) {
  int found = 0;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char *data = NULL;
  if (XGetWindowProperty(dpy, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success && data) {
    XWindowAttributes attributes;
    if (count == 1 && *(unsigned long *)data == pid && !close) {
      found = XGetWindowAttributes(dpy, w, &attributes) && attributes.map_state == IsViewable;
    } else if (count == 1 && *(unsigned long *)data == pid) {
      XEvent ev = {0};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = w;
      ev.xclient.message_type = protocols;
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = (long)del;
      ev.xclient.data.l[1] = CurrentTime;
      XSendEvent(dpy, w, False, NoEventMask, &ev);
      found = 1;
    }
    XFree(data);
  }
  Window root, parent, *children = NULL;
  unsigned int n = 0;
  if (XQueryTree(dpy, w, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n; i++) found += visit(dpy, children[i], pid, close, pid_atom, protocols, del);
    if (children) XFree(children);
  }
  return found;
}

/* Windows may vanish while the tree is walked (menus, tooltips). */
static int ignore_errors(Display *dpy, XErrorEvent *error) {
  (void)dpy;
  (void)error;
  return 0;
}

int main(int argc, char **argv) {
  int close = !(argc == 3 && strcmp(argv[1], "--count") == 0);
  if (argc != 2 && close) {
    fprintf(stderr, "usage: close-window [--count] PID\n");
    return 2;
  }
  Display *dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "cannot open display\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);
  unsigned long pid = strtoul(argv[argc - 1], NULL, 10);
  int found = visit(dpy, DefaultRootWindow(dpy), pid, close, XInternAtom(dpy, "_NET_WM_PID", False),
                    XInternAtom(dpy, "WM_PROTOCOLS", False), XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  XSync(dpy, False);
  XCloseDisplay(dpy);
  printf("%d\n", found);
  return found ? 0 : 1;
}
