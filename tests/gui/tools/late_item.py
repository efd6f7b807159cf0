#!/usr/bin/python3
"""A bare StatusNotifier item that misses a watcher already on the bus when it starts, as
libayatana-appindicator now and then does: it registers only with a watcher that appears later.
For the host's self-test of re-announcing.

Usage: late_item.py ID
"""

import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from bus_service import Gio, GLib, Service  # noqa: E402

XML = """
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="Menu" type="o" access="read"/>
  </interface>
</node>
"""
PATH = "/StatusNotifierItem"


class LateItem(Service):
    def __init__(self, item_id):
        super().__init__(XML, PATH)
        self.item_id = item_id
        self.first = True
        Gio.bus_watch_name_on_connection(self.conn, "org.kde.StatusNotifierWatcher",
                                         Gio.BusNameWatcherFlags.NONE, self.appeared, self.vanished)

    def appeared(self, _conn, name, _owner):
        if self.first:
            self.first = False
            return  # the miss
        self.conn.call(name, "/StatusNotifierWatcher", name, "RegisterStatusNotifierItem",
                       GLib.Variant("(s)", (PATH,)), None, Gio.DBusCallFlags.NONE, -1, None, None)

    def vanished(self, _conn, _name):
        self.first = False  # a watcher that appears from now on is a new one

    def get_Id(self):
        return GLib.Variant("s", self.item_id)

    def get_Title(self):
        return GLib.Variant("s", self.item_id)

    def get_Status(self):
        return GLib.Variant("s", "Active")

    def get_Menu(self):
        return GLib.Variant("o", "/")


if __name__ == "__main__":
    sys.exit(LateItem(sys.argv[1]).run())
