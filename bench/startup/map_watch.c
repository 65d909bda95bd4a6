/* Exec-to-window time of an X11 program.
 *
 * usage: map_watch TITLE_PART TIMEOUT_SECONDS COMMAND [ARG...]
 *
 * Watches the root window for new top-level windows, then starts COMMAND and
 * waits until a window whose title contains TITLE_PART is mapped (shown) and
 * then first exposed. Prints one JSON line:
 *   {"pid": N, "map_ms": T, "expose_ms": T}
 * with the times counted from just before the fork. The program is left
 * running (the caller measures it and ends it by its pid); on a timeout it is
 * killed and map_watch exits 1. The program's own standard output goes to
 * map_watch's standard error.
 */
#define _GNU_SOURCE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static int title_contains(Display* dpy, Window w, const char* part) {
    int found = 0;
    Atom net_wm_name = XInternAtom(dpy, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = NULL;
    if (XGetWindowProperty(dpy, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        found = strstr((char*)data, part) != NULL;
        XFree(data);
    }
    if (!found) {
        char* name = NULL;
        if (XFetchName(dpy, w, &name) && name) {
            found = strstr(name, part) != NULL;
            XFree(name);
        }
    }
    return found;
}

static int ignore_errors(Display* dpy, XErrorEvent* e) {
    /* Windows that vanish between an event and our look at them. */
    (void)dpy;
    (void)e;
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s TITLE_PART TIMEOUT_SECONDS COMMAND [ARG...]\n", argv[0]);
        return 2;
    }
    const char* part = argv[1];
    const double timeout_ms = atof(argv[2]) * 1000.0;
    Display* dpy = XOpenDisplay(NULL);
    if (!dpy) {
        fprintf(stderr, "map_watch: cannot open the display\n");
        return 1;
    }
    XSetErrorHandler(ignore_errors);
    Window root = DefaultRootWindow(dpy);
    XSelectInput(dpy, root, SubstructureNotifyMask);
    XSync(dpy, False);

    const double start = now_ms();
    pid_t pid = fork();
    if (pid < 0) {
        perror("map_watch: fork");
        return 1;
    }
    if (pid == 0) {
        close(ConnectionNumber(dpy));
        /* Our stdout is for the figures alone, and whoever reads it waits
         * for its end: the program, which outlives us, writes to stderr. */
        dup2(2, 1);
        execvp(argv[3], argv + 3);
        perror("map_watch: exec");
        _exit(127);
    }

    Window target = 0;
    double map_ms = -1, expose_ms = -1;
    while (expose_ms < 0) {
        const double left = timeout_ms - (now_ms() - start);
        if (left <= 0) {
            kill(pid, SIGKILL);
            fprintf(stderr, "map_watch: no window titled \"%s\" in time\n", part);
            return 1;
        }
        if (!XPending(dpy)) {
            struct pollfd pfd = {.fd = ConnectionNumber(dpy), .events = POLLIN};
            poll(&pfd, 1, (int)left + 1);
            if (!XPending(dpy)) continue;
        }
        XEvent ev;
        XNextEvent(dpy, &ev);
        const double at = now_ms() - start;
        if (ev.type == CreateNotify && ev.xcreatewindow.parent == root) {
            /* Expose goes only to those who asked for it on the window itself. */
            XSelectInput(dpy, ev.xcreatewindow.window, ExposureMask);
        } else if (ev.type == MapNotify && !target && ev.xmap.event == root &&
                   title_contains(dpy, ev.xmap.window, part)) {
            target = ev.xmap.window;
            map_ms = at;
        } else if (ev.type == Expose && target && ev.xexpose.window == target) {
            expose_ms = at;
        }
    }
    printf("{\"pid\": %d, \"map_ms\": %.1f, \"expose_ms\": %.1f}\n", (int)pid, map_ms, expose_ms);
    fflush(stdout);
    return 0;
}
