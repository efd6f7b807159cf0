/* Watches how much of a window is pure black: in the window's own pixels, and on the screen where
 * the window stands (the root window, as a compositing manager has drawn it).
 *
 *     black_frames NAME THRESHOLD
 *
 * Prints "ready" once it watches the display. Then it waits for a top-level window named NAME to
 * be viewable (at once when one is), and samples it every few milliseconds until SIGTERM, when it
 * prints one line:
 *
 *     look=F black_ms=N unpainted_ms=N own_ms=N last=F samples=N
 *
 * look: the screen's black share of the window at the first sample, as soon as it was mapped;
 * black_ms: how long the screen showed more than THRESHOLD of the window black;
 * unpainted_ms: how long it did so beyond the black the window's own pixels held (the screen
 * missed a paint); own_ms: how long the window's own pixels were more than THRESHOLD black;
 * last: the screen's black share beyond the window's own at the last sample.
 * Pure black is #000000 exactly. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { kStride = 3, kIntervalMs = 15 };

static volatile sig_atomic_t stop;

static void on_term(int signum) {
    (void)signum;
    stop = 1;
}

static long long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static int ignore_errors(Display *display, XErrorEvent *error) {
    (void)display;
    (void)error;
    return 0; /* windows come and go; a request about one that is gone is no failure */
}

static int named(Display *display, Window window, const char *name) {
    char *title = NULL;
    int same = XFetchName(display, window, &title) && title && strcmp(title, name) == 0;
    if (title) XFree(title);
    return same;
}

/* The viewable top-level client window named name, or None. */
static Window find(Display *display, Window window, const char *name) {
    XWindowAttributes attributes;
    if (named(display, window, name) && XGetWindowAttributes(display, window, &attributes) &&
        attributes.map_state == IsViewable) {
        return window;
    }
    Window root, parent, *children = NULL, found = None;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return None;
    for (unsigned int i = 0; i < count && found == None; i++) {
        found = find(display, children[i], name);
    }
    if (children) XFree(children);
    return found;
}

/* A sparse grid of the image: the share of pure black pixels. */
static double black_share(XImage *image) {
    long black = 0, all = 0;
    for (int y = 0; y < image->height; y += kStride) {
        for (int x = 0; x < image->width; x += kStride) {
            black += (XGetPixel(image, x, y) & 0xffffff) == 0;
            all++;
        }
    }
    return all ? (double)black / all : 0;
}

/* (own, screen) black shares of the part of the window on the screen; 0 when not viewable. */
static int sample(Display *display, Window window, double *own, double *screen) {
    Window root = DefaultRootWindow(display), child;
    XWindowAttributes attributes, whole;
    int x, y;
    if (!XGetWindowAttributes(display, window, &attributes) ||
        attributes.map_state != IsViewable ||
        !XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child) ||
        !XGetWindowAttributes(display, root, &whole)) {
        return 0;
    }
    int left = x < 0 ? 0 : x, top = y < 0 ? 0 : y;
    int right = x + attributes.width > whole.width ? whole.width : x + attributes.width;
    int bottom = y + attributes.height > whole.height ? whole.height : y + attributes.height;
    if (right <= left || bottom <= top) return 0;
    XImage *mine = XGetImage(display, window, left - x, top - y, right - left, bottom - top,
                             AllPlanes, ZPixmap);
    XImage *shown = XGetImage(display, root, left, top, right - left, bottom - top, AllPlanes,
                              ZPixmap);
    int ok = mine && shown;
    if (ok) {
        *own = black_share(mine);
        *screen = black_share(shown);
    }
    if (mine) XDestroyImage(mine);
    if (shown) XDestroyImage(shown);
    return ok;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: black_frames NAME THRESHOLD\n");
        return 2;
    }
    const char *name = argv[1];
    double threshold = atof(argv[2]);
    Display *display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "black_frames: no display\n");
        return 1;
    }
    XSetErrorHandler(ignore_errors);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_term;
    sigaction(SIGTERM, &action, NULL);
    printf("ready\n");
    fflush(stdout);

    /* The window is found by polling the tree: a window manager reparents it, so its map is
     * not reported to the root. The poll is short next to a frame. */
    Window window = None;
    while (!stop && (window = find(display, DefaultRootWindow(display), name)) == None) {
        struct timespec pause = {0, 2 * 1000000};
        nanosleep(&pause, NULL);
    }
    double look = -1, last = 0, own = 0, screen = 0;
    long long black_ms = 0, unpainted_ms = 0, own_ms = 0, samples = 0, previous = 0;
    while (!stop) {
        /* The screen showed what the last sample saw until this one. */
        double was_own = own, was_screen = screen;
        if (sample(display, window, &own, &screen)) {
            long long at = now_ms(), span = samples ? at - previous : 0;
            if (look < 0) look = screen;
            if (was_screen > threshold) black_ms += span;
            if (was_screen - was_own > threshold) unpainted_ms += span;
            if (was_own > threshold) own_ms += span;
            last = screen - own;
            previous = at;
            samples++;
        }
        struct timespec pause = {0, kIntervalMs * 1000000};
        nanosleep(&pause, NULL);
    }
    printf("look=%.4f black_ms=%lld unpainted_ms=%lld own_ms=%lld last=%.4f samples=%lld\n",
           look < 0 ? 0 : look, black_ms, unpainted_ms, own_ms, last, samples);
    XCloseDisplay(display);
    return 0;
}
