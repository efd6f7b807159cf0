"""The StatusNotifier watcher that `sni_host.py serve` runs, with its host name.

Items register with it (libayatana-appindicator passes its object path, others a bus name); it
drops an item when the item's connection leaves the bus, and prints one JSON line per event.
Its interface tests.SniHost has Reannounce, which the client calls when no item comes.
"""

import os

from bus_service import Gio, GLib, Service, print_line

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
PROPERTIES = "org.freedesktop.DBus.Properties"

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s" name="service"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s" name="service"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
  <interface name="tests.SniHost">
    <method name="Reannounce"/>
  </interface>
</node>
"""


class Watcher(Service):
    def __init__(self):
        super().__init__(WATCHER_XML, WATCHER_PATH)
        self.items = []  # "bus/path" in registration order
        self.hosts = []
        self.watches = {}  # bus name -> watch id

    def start(self):
        host_name = f"org.kde.StatusNotifierHost-{os.getpid()}"
        with_host = lambda: self.own(host_name, lambda: self.host_acquired(host_name))  # noqa: E731
        self.owner_id = self.own(WATCHER_NAME, with_host)

    def call_Reannounce(self, _sender):
        # Gives up the watcher name and takes it again, as a restarted panel would. An item that
        # missed the watcher (libayatana-appindicator can, when the watcher was already there as
        # it started) sees it vanish and appear, and registers.
        Gio.bus_unown_name(self.owner_id)
        self.owner_id = self.own(WATCHER_NAME, lambda: print_line({"event": "reannounced"}))
        return None

    def host_acquired(self, host_name):
        self.add_host(host_name)
        print_line({"event": "ready", "watcher": WATCHER_NAME, "host": host_name})

    def call_RegisterStatusNotifierItem(self, sender, service):
        # Items pass either their object path (on the sender's connection) or a bus name.
        if service.startswith("/"):
            bus, path = sender, service
        else:
            bus, path = service, "/StatusNotifierItem"
        key = bus + path
        if key not in self.items:
            self.items.append(key)
            self.watch(bus)
            print_line({"event": "item-registered", "service": key, "sender": sender})
            self.emit("StatusNotifierItemRegistered", "(s)", (key,))
            self.items_changed()
        return None

    def call_RegisterStatusNotifierHost(self, sender, service):
        self.add_host(service)
        return None

    def add_host(self, name):
        if name not in self.hosts:
            self.hosts.append(name)
            self.watch(name)
            self.emit("StatusNotifierHostRegistered")

    def watch(self, bus):
        if bus not in self.watches:
            self.watches[bus] = Gio.bus_watch_name_on_connection(
                self.conn, bus, Gio.BusNameWatcherFlags.NONE, None, self.vanished
            )

    def vanished(self, _conn, bus):
        Gio.bus_unwatch_name(self.watches.pop(bus))
        for key in [k for k in self.items if k.split("/", 1)[0] == bus]:
            self.items.remove(key)
            print_line({"event": "item-unregistered", "service": key})
            self.emit("StatusNotifierItemUnregistered", "(s)", (key,))
            self.items_changed()
        if bus in self.hosts:
            self.hosts.remove(bus)
            self.emit("StatusNotifierHostUnregistered")

    def items_changed(self):
        self.conn.emit_signal(
            None,
            WATCHER_PATH,
            PROPERTIES,
            "PropertiesChanged",
            GLib.Variant(
                "(sa{sv}as)",
                (WATCHER_NAME, {"RegisteredStatusNotifierItems": self.get_RegisteredStatusNotifierItems()}, []),
            ),
        )

    def get_RegisteredStatusNotifierItems(self):
        return GLib.Variant("as", self.items)

    def get_IsStatusNotifierHostRegistered(self):
        return GLib.Variant("b", True)

    def get_ProtocolVersion(self):
        return GLib.Variant("i", 0)
