// The application's one print dialog, shown without a nested main loop: page calls, the tray
// and the exit signals go on being handled while it is open.
#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/gtk_shell.h"

namespace platform::gtk {

namespace {

struct PrintJob {
    GtkShell* shell;
    WebKitPrintOperation* operation;
    std::function<void(Result)> done;
    bool answered = false;
};

// The dialog went without an answer (its window was destroyed with the program's).
void drop_job(gpointer data) {
    std::unique_ptr<PrintJob> job(static_cast<PrintJob*>(data));
    g_object_unref(job->operation);
    if (job->answered) return;
    job->shell->print_dialog_closed();
    if (job->done) job->done(std::unexpected("the print dialog was closed"));
}

void on_response(GtkDialog* dialog, int response, gpointer data) {
    auto* job = static_cast<PrintJob*>(data);
    if (response == GTK_RESPONSE_OK) {
        auto* unix_dialog = GTK_PRINT_UNIX_DIALOG(dialog);
        GtkPrintSettings* settings = gtk_print_unix_dialog_get_settings(unix_dialog);
        webkit_print_operation_set_print_settings(job->operation, settings);
        g_object_unref(settings);
        webkit_print_operation_set_page_setup(job->operation,
                                              gtk_print_unix_dialog_get_page_setup(unix_dialog));
        // Printing goes on after the dialog; the operation lives until it has finished.
        g_signal_connect(g_object_ref(job->operation), "finished", G_CALLBACK(g_object_unref),
                         nullptr);
        webkit_print_operation_print(job->operation);
    }
    job->answered = true;
    auto done = std::move(job->done);
    job->shell->print_dialog_closed();
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (done) done({});
}

}  // namespace

void GtkShell::open_print_dialog(WebKitPrintOperation* operation, GtkWidget* parent,
                                 std::function<void(Result)> done) {
    if (print_dialog_open_) {
        if (done) done(std::unexpected("a print dialog is already open"));
        return;
    }
    print_dialog_open_ = true;
    // The dialog the engine's own run_dialog shows, but shown, not run: no nested loop.
    auto* dialog = gtk_print_unix_dialog_new(nullptr, parent ? GTK_WINDOW(parent) : nullptr);
    auto* unix_dialog = GTK_PRINT_UNIX_DIALOG(dialog);
    gtk_print_unix_dialog_set_manual_capabilities(
        unix_dialog, static_cast<GtkPrintCapabilities>(
                         GTK_PRINT_CAPABILITY_NUMBER_UP | GTK_PRINT_CAPABILITY_NUMBER_UP_LAYOUT |
                         GTK_PRINT_CAPABILITY_PAGE_SET | GTK_PRINT_CAPABILITY_REVERSE |
                         GTK_PRINT_CAPABILITY_COPIES | GTK_PRINT_CAPABILITY_COLLATE |
                         GTK_PRINT_CAPABILITY_SCALE));
    // The file backend needs settings to start from.
    GtkPrintSettings* settings = webkit_print_operation_get_print_settings(operation);
    GtkPrintSettings* fresh = settings ? nullptr : gtk_print_settings_new();
    gtk_print_unix_dialog_set_settings(unix_dialog, settings ? settings : fresh);
    if (fresh) g_object_unref(fresh);
    if (auto* page_setup = webkit_print_operation_get_page_setup(operation)) {
        gtk_print_unix_dialog_set_page_setup(unix_dialog, page_setup);
    }
    gtk_print_unix_dialog_set_embed_page_setup(unix_dialog, TRUE);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);

    auto* job =
        new PrintJob{this, WEBKIT_PRINT_OPERATION(g_object_ref(operation)), std::move(done)};
    g_object_set_data_full(G_OBJECT(dialog), "print-job", job, drop_job);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), job);
    gtk_widget_show(dialog);
}

}  // namespace platform::gtk
