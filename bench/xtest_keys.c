#include "xtest_keys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <stdlib.h>

struct xtest_keys {
    Display* display;
    KeyCode shift;
};

struct xtest_keys* xtest_keys_open(void) {
    Display* display = XOpenDisplay(NULL);
    if (!display) return NULL;
    struct xtest_keys* keys = malloc(sizeof *keys);
    keys->display = display;
    keys->shift = XKeysymToKeycode(display, XK_Shift_L);
    return keys;
}

void xtest_keys_shift(struct xtest_keys* keys, int down) {
    XTestFakeKeyEvent(keys->display, keys->shift, down ? True : False, CurrentTime);
    XFlush(keys->display);
}

void xtest_keys_close(struct xtest_keys* keys) {
    XCloseDisplay(keys->display);
    free(keys);
}
