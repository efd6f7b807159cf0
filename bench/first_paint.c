/* Waits for the first paint with content in a top-level window of the given name and prints its
 * time on the monotonic clock, in nanoseconds.
 *
 *     first_paint NAME
 *
 * It prints "ready" once it watches the display, so a program can be started after it. Every
 * new top-level window is watched from its creation, before it can draw; a damage report of a
 * window named NAME counts when the middle of the window, where the page's content sits, then
 * holds enough pixels unlike the window's background: a first frame of background alone is not
 * a paint with content. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { kBand = 480, kEnoughPixels = 400 };

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static int named(Display *display, Window window, const char *name) {
    char *title = NULL;
    int same = XFetchName(display, window, &title) && title && strcmp(title, name) == 0;
    if (title) XFree(title);
    return same;
}

/* Pixels of the window's middle that differ clearly from its top-left corner, the background. */
static int content_pixels(Display *display, Window window) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable)
        return 0;
    int width = attributes.width < kBand ? attributes.width : kBand;
    int height = attributes.height < kBand ? attributes.height : kBand;
    XImage *corner = XGetImage(display, window, 0, 0, 1, 1, AllPlanes, ZPixmap);
    XImage *middle = XGetImage(display, window, (attributes.width - width) / 2,
                               (attributes.height - height) / 2, width, height, AllPlanes, ZPixmap);
    int count = 0;
    if (corner && middle) {
        unsigned long background = XGetPixel(corner, 0, 0);
        for (int y = 0; y < height; y++) {
            for (int x = 0; x < width; x++) {
                unsigned long pixel = XGetPixel(middle, x, y);
                int distance = 0;
                for (int shift = 0; shift < 24; shift += 8) {
                    distance += abs((int)((pixel >> shift) & 255) - (int)((background >> shift) & 255));
                }
                if (distance > 96) count++;
            }
        }
    }
    if (corner) XDestroyImage(corner);
    if (middle) XDestroyImage(middle);
    return count;
}

static int ignore_errors(Display *display, XErrorEvent *error) {
    (void)display;
    (void)error;
    return 0;  /* windows come and go; a request about one that is gone is no failure */
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: first_paint NAME\n");
        return 2;
    }
    Display *display = XOpenDisplay(NULL);
    int damage_event, damage_error;
    if (!display || !XDamageQueryExtension(display, &damage_event, &damage_error)) {
        fprintf(stderr, "first_paint: no display with the damage extension\n");
        return 1;
    }
    XSetErrorHandler(ignore_errors);
    Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);
    printf("ready\n");
    fflush(stdout);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == CreateNotify && event.xcreatewindow.parent == root) {
            XDamageCreate(display, event.xcreatewindow.window, XDamageReportNonEmpty);
        } else if (event.type == damage_event + XDamageNotify) {
            XDamageNotifyEvent *damage = (XDamageNotifyEvent *)&event;
            long long seen = now_ns();
            XDamageSubtract(display, damage->damage, None, None);
            if (named(display, damage->drawable, argv[1]) &&
                content_pixels(display, damage->drawable) >= kEnoughPixels) {
                printf("%lld\n", seen);
                return 0;
            }
        }
    }
}
