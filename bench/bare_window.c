/* The yardstick: a bare WebKitGTK window with the engine's defaults, loading one address.
 *
 *     bare_window URL [STATUS]
 *
 * Like the app's main window it is 1360 x 880 and stays hidden until its page has loaded; it
 * prints "loaded" on each finished load. With STATUS (a status object as JSON), the page gets a
 * stand-in for the page bridge whose status command answers it at once, so the start page draws
 * that view and polls as it does in the app, without the app's transport. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static void on_load(WebKitWebView *view, WebKitLoadEvent event, gpointer window) {
    (void)view;
    if (event != WEBKIT_LOAD_FINISHED) return;
    gtk_widget_show(GTK_WIDGET(window));
    printf("loaded\n");
    fflush(stdout);
}

int main(int argc, char **argv) {
    gtk_init(&argc, &argv);
    if (argc < 2) {
        fprintf(stderr, "usage: bare_window URL [STATUS]\n");
        return 2;
    }
    WebKitUserContentManager *manager = webkit_user_content_manager_new();
    if (argc > 2) {
        gchar *source = g_strdup_printf(
            "window.__pageBridge = {invoke: (command) => command === 'status' ?"
            " Promise.resolve(%s) : Promise.reject('not in the bare window')};",
            argv[2]);
        WebKitUserScript *script = webkit_user_script_new(
            source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
        webkit_user_content_manager_add_script(manager, script);
        webkit_user_script_unref(script);
        g_free(source);
    }
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1360, 880);
    gtk_window_set_title(GTK_WINDOW(window), "bare-window");
    GtkWidget *view = webkit_web_view_new_with_user_content_manager(manager);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show(view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), window);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_main();
    return 0;
}
