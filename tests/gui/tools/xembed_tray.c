/* A minimal XEmbed system tray for tests. It takes the tray selection of the default screen and
 * announces itself as a panel's tray does, then prints one line per event until it is killed:
 * "ready", "dock <window>" for each dock request and "gone <window>" when a docked window is
 * destroyed. It embeds nothing: a test needs to see the requests, not the icons. */
#include <X11/Xlib.h>
#include <stdio.h>

static int ignore_error(Display* display, XErrorEvent* error) {
    (void)display;
    (void)error; /* a window that went before its events were asked for */
    return 0;
}

int main(void) {
    Display* display = XOpenDisplay(NULL);
    if (display == NULL) {
        fprintf(stderr, "xembed_tray: cannot open the display\n");
        return 1;
    }
    XSetErrorHandler(ignore_error);
    int screen = DefaultScreen(display);
    Window root = RootWindow(display, screen);
    char name[64];
    snprintf(name, sizeof name, "_NET_SYSTEM_TRAY_S%d", screen);
    Atom selection = XInternAtom(display, name, False);
    Atom opcode = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
    Window tray = XCreateSimpleWindow(display, root, -1, -1, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display, selection, tray, CurrentTime);
    if (XGetSelectionOwner(display, selection) != tray) {
        fprintf(stderr, "xembed_tray: another tray owns %s\n", name);
        return 1;
    }
    XClientMessageEvent manager = {0};
    manager.type = ClientMessage;
    manager.window = root;
    manager.message_type = XInternAtom(display, "MANAGER", False);
    manager.format = 32;
    manager.data.l[0] = CurrentTime;
    manager.data.l[1] = (long)selection;
    manager.data.l[2] = (long)tray;
    XSendEvent(display, root, False, StructureNotifyMask, (XEvent*)&manager);
    XFlush(display);
    printf("ready\n");
    fflush(stdout);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == ClientMessage && event.xclient.message_type == opcode &&
            event.xclient.data.l[1] == 0 /* SYSTEM_TRAY_REQUEST_DOCK */) {
            Window icon = (Window)event.xclient.data.l[2];
            XSelectInput(display, icon, StructureNotifyMask);
            printf("dock %lu\n", icon);
            /* A window destroyed before its events were asked for sends no DestroyNotify. */
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(display, icon, &attributes)) printf("gone %lu\n", icon);
        } else if (event.type == DestroyNotify) {
            printf("gone %lu\n", event.xdestroywindow.window);
        }
        fflush(stdout);
    }
}
