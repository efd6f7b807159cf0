/*
 * Runs the shared app shell with the GTK platform shell.
 */
#include "platform/gtk/gtk_shell.h"
#include "shell/run_app.h"

int main(int argc, char** argv) {
    shell::run_app<platform::gtk::GtkShell>(argc, argv);
}
