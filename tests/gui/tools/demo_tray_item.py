#!/usr/bin/python3
"""A small tray item for the host's self-test: libayatana-appindicator with a menu of each kind.

Usage: demo_tray_item.py EVENTS_FILE [--quit-at-once]
Appends "started" to EVENTS_FILE once its main loop runs, then one line per handled menu
action: "open", "disabled", "nested",
"login on" / "login off" (the check item's new state), "quit" (then the item exits 0, with
--quit-at-once straight from the handler, as a program may, often before its reply goes out).
"""

import os
import signal
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("AyatanaAppIndicator3", "0.1")
from gi.repository import AyatanaAppIndicator3 as AppIndicator  # noqa: E402
from gi.repository import Gdk, Gio, GLib, Gtk  # noqa: E402


def main(events_path, quit_at_once):
    def record(line):
        with open(events_path, "a", encoding="utf-8") as events:
            events.write(line + "\n")

    def item(menu, label, action, mnemonic=False):
        widget = Gtk.MenuItem.new_with_mnemonic(label) if mnemonic else Gtk.MenuItem.new_with_label(label)
        widget.connect("activate", lambda _w: action())
        menu.append(widget)
        return widget

    menu = Gtk.Menu()
    accel = Gtk.AccelGroup()
    menu.set_accel_group(accel)

    open_item = item(menu, "_Open window", lambda: record("open"), mnemonic=True)
    item(menu, "Disabled entry", lambda: record("disabled")).set_sensitive(False)
    login = Gtk.CheckMenuItem.new_with_label("Start at login")
    login.set_active(True)
    login.connect("toggled", lambda w: record("login on" if w.get_active() else "login off"))
    menu.append(login)
    menu.append(Gtk.SeparatorMenuItem())
    item(menu, "snake_case name", lambda: record("snake"))
    more = Gtk.MenuItem.new_with_label("More")
    submenu = Gtk.Menu()
    item(submenu, "Nested entry", lambda: record("nested"))
    more.set_submenu(submenu)
    menu.append(more)

    def quit_demo():
        record("quit")
        if quit_at_once:
            os._exit(0)
        Gtk.main_quit()

    quit_item = item(menu, "Quit demo\u2026", quit_demo)
    quit_item.add_accelerator("activate", accel, Gdk.KEY_q, Gdk.ModifierType.CONTROL_MASK, Gtk.AccelFlags.VISIBLE)
    menu.show_all()

    # libayatana-appindicator builds its watcher proxy without a connection, and so never
    # registers, when the watcher is already on the bus while the process's first session-bus
    # connection is still being made; a connection made beforehand avoids that.
    Gio.bus_get_sync(Gio.BusType.SESSION, None)
    indicator = AppIndicator.Indicator.new(
        "demo-tray", "dialog-information", AppIndicator.IndicatorCategory.APPLICATION_STATUS
    )
    indicator.set_title("Demo tray")
    indicator.set_status(AppIndicator.IndicatorStatus.ACTIVE)
    indicator.set_menu(menu)
    indicator.set_secondary_activate_target(open_item)

    for signum in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, signum, lambda: Gtk.main_quit() or False)
    GLib.idle_add(lambda: record("started") and False)
    Gtk.main()
    del indicator  # released while GTK is whole; left to the interpreter's exit, it warns
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], "--quit-at-once" in sys.argv[2:]))
