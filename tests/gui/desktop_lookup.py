#!/usr/bin/python3
"""What the desktop makes of the app's files, asked through GTK and GIO as panels and launchers
ask them; prints one JSON line.

    desktop_lookup.py icon THEME_FOLDER NAME   the file a tray host finds for the icon NAME when
                                               the item names THEME_FOLDER: {"file", "symbolic"}
    desktop_lookup.py entry DESKTOP_ID         the launcher entry found in the XDG data folders:
                                               {"file", "name", "comment", "argv", "icon",
                                               "wm_class"}, or null
    desktop_lookup.py launch DESKTOP_ID LOG    launches it as a launcher does, with a startup
                                               notification id, its output appended to LOG;
                                               prints {"pid"}
"""
import json
import os
import sys

import gi

gi.require_version('Gdk', '3.0')
gi.require_version('Gtk', '3.0')
from gi.repository import Gdk, Gio, GLib, Gtk  # noqa: E402


def icon(folder, name):
    theme = Gtk.IconTheme.new()
    theme.set_search_path([folder])  # nothing but the item's own folder
    info = theme.lookup_icon(name, 22, 0)
    return {'file': info.get_filename() if info else None,
            'symbolic': bool(info and info.is_symbolic())}


def entry(desktop_id):
    app = Gio.DesktopAppInfo.new(desktop_id)
    if app is None:
        return None
    return {'file': app.get_filename(), 'name': app.get_name(),
            'comment': app.get_description(),
            'argv': GLib.shell_parse_argv(app.get_commandline())[1],
            'icon': app.get_icon().to_string() if app.get_icon() else None,
            'wm_class': app.get_startup_wm_class()}


def launch(desktop_id, log):
    app = Gio.DesktopAppInfo.new(desktop_id)
    context = Gdk.Display.get_default().get_app_launch_context()
    started = []
    with open(os.devnull) as nothing, open(log, 'a') as out:
        # Not this helper's own output: the program would hold the caller's pipe open.
        app.launch_uris_as_manager_with_fds(
            [], context, GLib.SpawnFlags.SEARCH_PATH, None, None,
            lambda _app, pid, _data: started.append(pid), None,
            nothing.fileno(), out.fileno(), out.fileno())
    return {'pid': started[0] if started else None}


def main():
    command, *args = sys.argv[1:]
    found = {'icon': icon, 'entry': entry, 'launch': launch}[command](*args)
    print(json.dumps(found), flush=True)


if __name__ == '__main__':
    main()
