#pragma once

// Key presses through the X server's XTEST extension on an X connection of
// their own, kept apart from wx (Xlib's macros clash with wx's headers).
#ifdef __cplusplus
extern "C" {
#endif

struct xtest_keys;
// Opens the display named by $DISPLAY; NULL when it can't.
struct xtest_keys* xtest_keys_open(void);
// Presses (down != 0) or releases the left Shift key and flushes.
void xtest_keys_shift(struct xtest_keys* keys, int down);
void xtest_keys_close(struct xtest_keys* keys);

#ifdef __cplusplus
}
#endif
